#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output/output.h"

namespace audio::output {

/// A playback stream of libpulse's asynchronous API to sink `sink` (its
/// name; empty: the server's default) of the PulseAudio server the
/// environment names (PULSE_SERVER, client.conf, XDG_RUNTIME_DIR), never
/// autospawned. libpulse is loaded on the first call. Throws ServerAbsent
/// when no PulseAudio server answers, and std::runtime_error or
/// std::system_error ("No such entity", ...) when the stream cannot be opened.
std::unique_ptr<Output> OpenPulseOutput(const std::string& sink, const StreamIdentity& identity);

/// The server's sinks ("pulse:SINK"), the default first. Throws
/// ServerAbsent when no PulseAudio server answers.
std::vector<DeviceEntry> ListPulseDevices();

}  // namespace audio::output
