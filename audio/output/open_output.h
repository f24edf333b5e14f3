// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output/device_choice.h"
#include "audio/output/output.h"

namespace audio::output {

/// Opens the output `choice` names. The automatic choice takes the first
/// of Backends() whose server answers, the last one whatever happens: on
/// Linux PipeWire when a PipeWire server answers, else PulseAudio when a
/// PulseAudio server answers, else ALSA's "default"; only the chosen
/// backend's library is loaded. Throws the backend's error with "cannot open audio device
/// 'VALUE'" in front, VALUE as --device would name it ("pipewire",
/// "alsa:hw:0,0").
std::unique_ptr<Output> OpenOutput(const DeviceChoice& choice, const StreamIdentity& identity);

/// Opens anew, after the output `lost` opened for `choice` was lost, what
/// `choice` names: as OpenOutput does, except that the automatic choice of
/// a session that played through a server waits for a server: it tries the
/// backend of `lost` (the name an Output gives, "pipewire", "pulse:sink")
/// first, then the other backends with a server, and never the last one
/// (ALSA's "default" opens whatever answers). Throws ServerAbsent "no sound
/// server answers" while none of them answers, and what OpenOutput throws
/// for any other failure.
std::unique_ptr<Output> ReopenOutput(const DeviceChoice& choice, const std::string& lost,
                                     const StreamIdentity& identity);

/// Every value --device accepts on this machine, backend by backend in the
/// order of Backends(): the sinks of the running PipeWire and PulseAudio
/// servers (a server that does not answer has none) and ALSA's PCM hints.
std::vector<DeviceEntry> ListDevices();

}  // namespace audio::output
