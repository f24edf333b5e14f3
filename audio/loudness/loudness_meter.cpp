// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/loudness/loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/loudness/ebur128_library.h"
#include "audio/output_format.h"

namespace audio {

// The mode is chosen by `what`: Measure::kLoudness asks libebur128 for integrated loudness
// (EBUR128_MODE_I), and any other value asks for true peak.
LoudnessMeter::LoudnessMeter(Measure what, unsigned channels)
    : channels_(channels),
      state_(Ebur128().init(channels, kOutputRate,
                            what == Measure::kLoudness ? EBUR128_MODE_I : EBUR128_MODE_TRUE_PEAK)) {
  // Throwing here means the destructor never runs on a null state.
  if (state_ == nullptr) throw std::runtime_error("cannot set up the loudness meter");
}

LoudnessMeter::~LoudnessMeter() { Ebur128().destroy(&state_); }

void LoudnessMeter::Add(std::span<const float> samples) {
  // The frame count is the sample count over channels_, so 1024 floats in stereo give 512 frames,
  // and a trailing partial frame is ignored.
  if (Ebur128().add_frames_float(state_, samples.data(), samples.size() / channels_) !=
      EBUR128_SUCCESS) {
    throw std::runtime_error("the loudness meter failed");
  }
}

double LoudnessMeter::IntegratedLoudness() const {
  double loudness = 0;
  // A failed query reports -infinity, the same value as silence.
  if (Ebur128().loudness_global(state_, &loudness) != EBUR128_SUCCESS)
    return -std::numeric_limits<double>::infinity();
  return loudness;
}

double LoudnessMeter::TruePeak() const {
  double highest = 0;
  // The result starts at 0, so it is never negative, and a channel whose query fails adds nothing
  // to it.
  for (unsigned channel = 0; channel < channels_; ++channel) {
    double peak = 0;
    if (Ebur128().true_peak(state_, channel, &peak) == EBUR128_SUCCESS)
      highest = std::max(highest, peak);
  }
  return highest;
}

}  // namespace audio
