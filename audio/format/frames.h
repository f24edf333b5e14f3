// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>

#include "request/ticks.h"

namespace audio {

/// `time` in output frames (kOutputRate a second), to the nearest frame with
/// halves to even, exact in integers; `time` must not be negative.
std::uint64_t FramesOfTicks(request::Ticks time);

/// `time` in output frames, as FramesOfTicks rounds; `time` must not be
/// negative.
std::uint64_t FramesOfMilliseconds(std::chrono::milliseconds time);

/// The milliseconds `frames` output frames last, to the nearest millisecond
/// with halves to even, exact in integers.
std::uint64_t MillisecondsOfFrames(std::uint64_t frames);

/// The frames `frames` input frames last at `tempo`: round(frames ÷ tempo),
/// halves away from zero.
std::uint64_t StretchedFrames(std::uint64_t frames, double tempo);

}  // namespace audio
