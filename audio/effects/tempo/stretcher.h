// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <span>

namespace audio {

/// A time-stretcher of stereo float frames, interleaved, at the output rate.
class Stretcher {
 public:
  virtual ~Stretcher() = default;
  /// Output frames that come out before the one of the first input frame
  /// and are to be dropped.
  virtual std::size_t StartDelay() const = 0;
  /// Takes `samples` (2 a frame) as the next input.
  virtual void Put(std::span<const float> samples) = 0;
  /// Moves up to `samples.size()` ÷ 2 output frames into `samples`; returns
  /// how many. 0 when it needs more input, or after Flush when it has
  /// given all.
  virtual std::size_t Receive(std::span<float> samples) = 0;
  /// The input has ended: what it still holds of it becomes output.
  virtual void Flush() = 0;
};

}  // namespace audio
