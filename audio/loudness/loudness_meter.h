// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <ebur128.h>

#include <span>

namespace audio {

/// libebur128's meter of stereo float frames at the output rate: the
/// integrated loudness (EBU R 128) and the true peak.
class LoudnessMeter {
 public:
  /// Throws std::runtime_error when the library cannot be loaded ("cannot
  /// load libebur128.so.1: ...") or set up.
  LoudnessMeter();
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  /// Measures `samples` (2 a frame) as the next frames.
  void Add(std::span<const float> samples);
  /// The integrated loudness of all frames added, in LUFS; -infinity for
  /// silence or too short a signal (below 400 ms nothing is gated in).
  double IntegratedLoudness() const;
  /// The highest true peak of either channel, as a linear factor of full
  /// scale (1.0 is 0 dBTP).
  double TruePeak() const;

 private:
  ebur128_state* state_;
};

}  // namespace audio
