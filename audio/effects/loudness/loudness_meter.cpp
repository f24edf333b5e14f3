// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/loudness/loudness_meter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/effects/loudness/ebur128_functions.h"
#include "audio/format/output_format.h"

namespace audio {

// Owns one libebur128 state. The destructor passes the pointer's address to destroy, and copying
// is deleted so the state is freed only once.
struct LoudnessMeter::State {
  explicit State(ebur128_state* newMeter) : meter(newMeter) {}
  ~State() { Ebur128().destroy(&meter); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ebur128_state* meter;
};

namespace {

ebur128_state* NewMeter(LoudnessMeter::Measure what, unsigned channels) {
  ebur128_state* meter = Ebur128().init(
      channels, kOutputRate,
      what == LoudnessMeter::Measure::kLoudness ? EBUR128_MODE_I : EBUR128_MODE_TRUE_PEAK);
  if (meter == nullptr) throw std::runtime_error("cannot set up the loudness meter");
  return meter;
}

}  // namespace

LoudnessMeter::LoudnessMeter(Measure what, unsigned channels)
    : channels_(channels), state_(std::make_unique<State>(NewMeter(what, channels))) {}

LoudnessMeter::~LoudnessMeter() = default;

// Called only to trigger Ebur128()'s loading.
void LoudnessMeter::Load() { Ebur128(); }

void LoudnessMeter::Add(std::span<const float> samples) {
  // The frame count is samples divided by channels, so a trailing partial frame is not passed on.
  if (Ebur128().add_frames_float(state_->meter, samples.data(), samples.size() / channels_) !=
      EBUR128_SUCCESS) {
    throw std::runtime_error("the loudness meter failed");
  }
}

// A failed query reports -infinity rather than throwing.
double LoudnessMeter::IntegratedLoudness() const {
  double loudness = 0;
  if (Ebur128().loudness_global(state_->meter, &loudness) != EBUR128_SUCCESS)
    return -std::numeric_limits<double>::infinity();
  return loudness;
}

// A channel whose peak cannot be read is skipped. Starting from 0 keeps the result at or above 0,
// and it stays 0 when no channel is read.
double LoudnessMeter::TruePeak() const {
  double highest = 0;
  for (unsigned channel = 0; channel < channels_; ++channel) {
    double peak = 0;
    if (Ebur128().true_peak(state_->meter, channel, &peak) == EBUR128_SUCCESS)
      highest = std::max(highest, peak);
  }
  return highest;
}

}  // namespace audio
