// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio::output::pipewire {

/// A ring of interleaved stereo 16-bit frames between one writing thread
/// and one reading thread, without locks: the writer only moves the write
/// count, the reader only the read count. Neither call blocks or allocates.
class FrameRing {
 public:
  /// A ring of `capacity` frames.
  explicit FrameRing(std::size_t capacity);

  std::size_t Capacity() const { return capacity_; }
  /// Frames written and not yet read; exact on the reading thread, a lower
  /// bound elsewhere.
  std::size_t Fill() const;

  /// Writer: copies as many whole frames of `samples` as there is room for;
  /// returns their number.
  std::size_t Write(std::span<const std::int16_t> samples);

  /// Reader: moves up to `samples.size()` / 2 frames into `samples`; returns
  /// their number.
  std::size_t Read(std::span<std::int16_t> samples);
  /// Reader: drops all but the oldest `kept` frames of those written so far
  /// (the writer must not write meanwhile); returns how many it dropped.
  std::size_t DropAllBut(std::size_t kept);

 private:
  std::size_t capacity_;
  std::vector<std::int16_t> samples_;
  // Counts of frames ever written and read; their difference is the fill.
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};
};

}  // namespace audio::output::pipewire
