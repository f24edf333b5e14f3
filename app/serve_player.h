// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "audio/effects/effects.h"
#include "audio/library/repetition.h"
#include "audio/output/device_choice.h"

namespace app {

/// --serve: opens `device` once, writes {"event":"ready"} and plays the
/// requests of the JSON commands read on standard input, one a line, one
/// after another without a gap, reporting each as events on standard
/// output, one JSON line each, written at once. Returns 0 after quit or
/// the end of the input (once what was queued has been heard) or when
/// standard output is closed; 1 when the input ends while the output is
/// lost and requests were queued, or the output is lost after the input
/// ended. An output lost otherwise is opened again (an "output" event
/// each, "lost" and "restored"), and what was queued and not heard plays
/// then. A signal fades the sound out and ends the process by that signal.
/// Throws what opening the output throws ("cannot open audio device ...").
/// With `pauseWhenIdle` the output is paused while nothing plays. Each
/// request plays through `effects`, and as often as `repetition` says, as
/// far as its command's fields do not say otherwise.
int RunServer(const audio::output::DeviceChoice& device, bool pauseWhenIdle,
              const audio::Effects& effects = {}, const audio::Repetition& repetition = {});

}  // namespace app
