// SPDX-License-Identifier: GPL-2.0-or-later
// The Windows executable links every library it uses and needs no DLL
// beside the system's; SoundTouch and libebur128 are not among the
// libraries it is built with yet, so the effects that need them fail with a
// line that says so, and every other path plays as on Linux.

#include <stdexcept>

#include "audio/loudness/loudness_meter.h"
#include "audio/tempo/soundtouch_library.h"

namespace audio {

const SoundTouchLibrary& SoundTouch() {
  throw std::runtime_error("--tempo is not available on Windows yet");
}

struct LoudnessMeter::State {};

LoudnessMeter::LoudnessMeter(Measure, unsigned channels) : channels_(channels) {
  throw std::runtime_error("--normalize is not available on Windows yet");
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::Add(std::span<const float>) {}

double LoudnessMeter::IntegratedLoudness() const { return 0; }

double LoudnessMeter::TruePeak() const { return 0; }

}  // namespace audio
