// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <span>

namespace audio {

/// libebur128's meter of float frames at the output rate: the integrated
/// loudness (EBU R 128) or the true peak.
class LoudnessMeter {
 public:
  /// What a meter measures.
  enum class Measure { kLoudness, kTruePeak };

  /// Measures `what` of frames of `channels` channels. Throws
  /// std::runtime_error when the library cannot be loaded ("cannot load
  /// libebur128.so.1: ...") or set up.
  LoudnessMeter(Measure what, unsigned channels);
  /// Loads the library now, as the first meter would. Throws as the
  /// constructor does when it cannot be loaded.
  static void Load();
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  /// Measures `samples` (`channels` a frame) as the next frames.
  void Add(std::span<const float> samples);
  /// The integrated loudness of all frames added, in LUFS; -infinity for
  /// silence or too short a signal (below 400 ms nothing is gated in). For
  /// Measure::kLoudness.
  double IntegratedLoudness() const;
  /// The highest true peak of any channel, as a linear factor of full
  /// scale (1.0 is 0 dBTP). For Measure::kTruePeak.
  double TruePeak() const;

 private:
  /// libebur128's state, kept out of this header so that a build without
  /// the library can still declare the meter.
  struct State;
  unsigned channels_;
  std::unique_ptr<State> state_;
};

}  // namespace audio
