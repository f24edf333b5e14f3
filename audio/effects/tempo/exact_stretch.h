// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/effects/tempo/stretcher.h"

namespace audio {

/// Reads up to `frames` stereo float frames into `buffer`; returns how many,
/// 0 only at the end.
using FrameReader = std::function<std::size_t(float* buffer, std::size_t frames)>;

/// A run of input frames through a stretcher, cut to an exact length: the
/// output begins with the first input frame (the stretcher's start delay
/// dropped) and lasts exactly StretchedFrames(inputFrames, tempo) frames.
/// The stretcher's tail is pushed out by the input's last frames mirrored
/// (up to kMirrorFrames of them), then by its flush, and should that give
/// too few, made up with silence.
///
/// A flush alone pads with silence, which the stretcher's last overlap
/// fades into: the segment's last milliseconds would fade out. The mirrored
/// frames go on from the last frame without a step and come from the
/// segment itself; what they make is cut off, but for the last overlap.
class ExactStretch {
 public:
  /// The most input frames mirrored after the last.
  static constexpr std::size_t kMirrorFrames = 16384;

  /// Stretches the `inputFrames` frames that `input` gives (fewer when it
  /// ends sooner) by `stretcher`, which plays `tempo` times as fast.
  ExactStretch(std::unique_ptr<Stretcher> stretcher, FrameReader input, std::uint64_t inputFrames,
               double tempo);

  /// The output's length in frames.
  std::uint64_t Frames() const { return outputFrames_; }

  /// Reads up to `frames` output frames into `buffer` (2 × frames floats);
  /// returns how many, 0 only after the last.
  std::size_t Read(float* buffer, std::size_t frames);

 private:
  std::size_t ReceiveInto(float* buffer, std::size_t frames);
  void Feed();
  void Keep(std::span<const float> samples);
  bool FeedMirrored();

  std::unique_ptr<Stretcher> stretcher_;
  FrameReader input_;
  std::uint64_t inputLeft_;
  std::uint64_t outputFrames_;
  std::uint64_t outputGiven_ = 0;
  std::size_t delayLeft_;
  bool flushed_ = false;
  std::vector<float> block_;
  /// The last input frames, up to kMirrorFrames, oldest first; then what
  /// of them is still to be fed mirrored.
  std::vector<float> tail_;
};

}  // namespace audio
