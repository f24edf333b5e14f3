// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <vector>

namespace audio {

/// Turns frames of any channel count into stereo: mono goes to both
/// channels, stereo passes unchanged, and more channels (in WAV order: front
/// left, front right, centre, LFE, surrounds) are mixed down with the centre
/// and surrounds at -3 dB and the LFE left out, scaled so that nothing clips
/// that did not clip before.
class StereoMixer {
 public:
  explicit StereoMixer(unsigned channels);

  /// Mixes `frames` frames of `input` into `output` (2 × frames floats).
  void Mix(const float* input, std::size_t frames, float* output) const;

 private:
  unsigned channels_;
  std::vector<float> left_;   // Weight of each input channel in the left output.
  std::vector<float> right_;  // Weight of each input channel in the right output.
};

}  // namespace audio
