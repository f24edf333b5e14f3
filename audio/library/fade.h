// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio {

/// Frames of the fade-out a stop or an interruption ends with: 5 ms.
inline constexpr std::size_t kFadeFrames = 220;

/// Scales stereo `samples` by a fade from full level to silence over
/// `total` frames, of which these are frames `first` onwards; the frame at
/// `total` - 1 is silent.
void ApplyFadeOut(std::span<std::int16_t> samples, std::size_t first, std::size_t total);

/// Scales stereo `samples` by a fade from silence to full level over
/// `total` frames, of which these are frames `first` onwards: the mirror of
/// ApplyFadeOut, frame 0 silent; frames from `total` on are left as they are.
void ApplyFadeIn(std::span<std::int16_t> samples, std::size_t first, std::size_t total);

/// The last frames written to an output, kept so that a fade-out can go
/// on from any of them that the output takes back.
class FrameHistory {
 public:
  /// Keeps up to `capacity` frames.
  explicit FrameHistory(std::size_t capacity = 0);
  /// Appends the frames of `samples` (2 samples a frame); frames are
  /// counted from the first appended.
  void Append(std::span<const std::int16_t> samples);
  /// Frames appended in all.
  std::uint64_t Frames() const { return frames_; }
  /// Forgets the frames from `frames` on (an output took them back): the
  /// next appended frame is frame `frames`. Does nothing when `frames` is
  /// not below Frames().
  void TakeBackTo(std::uint64_t frames) { frames_ = std::min(frames_, frames); }
  /// Copies frames [first, first + count) into `samples`, as far as they are
  /// kept and were appended; returns how many were copied.
  std::size_t Copy(std::uint64_t first, std::size_t count, std::span<std::int16_t> samples) const;

 private:
  std::vector<std::int16_t> ring_;
  std::uint64_t frames_ = 0;
};

}  // namespace audio
