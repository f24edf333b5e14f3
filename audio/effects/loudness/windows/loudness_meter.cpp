// SPDX-License-Identifier: GPL-2.0-or-later
// The Windows executable links every library it uses and needs no DLL
// beside the system's; libebur128 is not among the libraries it is built
// with yet, so a normalization fails with a line that says so, and every
// other path plays as on Linux.

#include "audio/effects/loudness/loudness_meter.h"

#include <stdexcept>

namespace audio {

struct LoudnessMeter::State {};

LoudnessMeter::LoudnessMeter(Measure, unsigned channels) : channels_(channels) {
  throw std::runtime_error("--normalize is not available on Windows yet");
}

LoudnessMeter::~LoudnessMeter() = default;

// The first meter says that it cannot be made.
void LoudnessMeter::Load() {}

void LoudnessMeter::Add(std::span<const float>) {}

double LoudnessMeter::IntegratedLoudness() const { return 0; }

double LoudnessMeter::IntegratedLoudnessOf(std::span<const LoudnessMeter* const>) { return 0; }

double LoudnessMeter::TruePeak() const { return 0; }

}  // namespace audio
