// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pipewire/frame_ring.h"

#include <algorithm>

#include "audio/format/output_format.h"

namespace audio::output::pipewire {
namespace {

constexpr std::size_t kChannels = kOutputChannels;

// Copies `frames` frames between the ring and a flat buffer, in at most two
// pieces when the ring's end lies between.
template <typename Copy>
void CopyAround(std::size_t capacity, std::uint64_t start, std::size_t frames, Copy copy) {
  // The ring slot of frame `start`. E.g. capacity 8, start 13, frames 6: offset 5, first 3, so
  // frames go to slots 5..7 and then 0..2.
  const auto offset = static_cast<std::size_t>(start % capacity);
  const std::size_t first = std::min(frames, capacity - offset);
  copy(offset, 0, first);
  if (first < frames) copy(0, first, frames - first);
}

}  // namespace

FrameRing::FrameRing(std::size_t capacity) : capacity_(capacity), samples_(capacity * kChannels) {}

std::size_t FrameRing::Fill() const {
  // Loads read_ before written_: written_ only grows and never falls behind read_, so the
  // difference cannot wrap even on a thread other than the reader.
  const std::uint64_t read = read_.load(std::memory_order_acquire);
  return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read);
}

std::size_t FrameRing::Write(std::span<const std::int16_t> samples) {
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  // The acquire load of read_ means the reader has finished copying out of freed slots before this
  // writer overwrites them.
  const std::size_t room =
      capacity_ - static_cast<std::size_t>(written - read_.load(std::memory_order_acquire));
  // Only whole frames are taken; an odd trailing sample is left unwritten.
  const std::size_t frames = std::min(room, samples.size() / kChannels);
  CopyAround(capacity_, written, frames,
             [&](std::size_t ringFrame, std::size_t flatFrame, std::size_t count) {
               std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(flatFrame * kChannels),
                           count * kChannels,
                           samples_.begin() + static_cast<std::ptrdiff_t>(ringFrame * kChannels));
             });
  // The release store makes the copied samples visible before the reader can see the new count.
  written_.store(written + frames, std::memory_order_release);
  return frames;
}

std::size_t FrameRing::Read(std::span<std::int16_t> samples) {
  const std::uint64_t read = read_.load(std::memory_order_relaxed);
  const auto fill = static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read);
  const std::size_t frames = std::min(fill, samples.size() / kChannels);
  CopyAround(capacity_, read, frames,
             [&](std::size_t ringFrame, std::size_t flatFrame, std::size_t count) {
               std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(ringFrame * kChannels),
                           count * kChannels,
                           samples.begin() + static_cast<std::ptrdiff_t>(flatFrame * kChannels));
             });
  // Released only after the copy, so the writer reuses these slots only once they have been read.
  read_.store(read + frames, std::memory_order_release);
  return frames;
}

std::size_t FrameRing::DropAllBut(std::size_t kept) {
  const std::uint64_t read = read_.load(std::memory_order_relaxed);
  const auto fill = static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read);
  // E.g. fill 10, kept 4: dropped 6, and written_ becomes read + 4. A `kept` at or above the fill
  // drops nothing.
  const std::size_t dropped = fill - std::min(kept, fill);
  // Moves written_ back, which is why the writer must not write meanwhile: its own relaxed load of
  // written_ would miss this.
  written_.store(read + (fill - dropped), std::memory_order_release);
  return dropped;
}

}  // namespace audio::output::pipewire
