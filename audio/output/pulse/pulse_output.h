// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output/output.h"

namespace audio::output {

/// A playback stream of libpulse's asynchronous API to sink `sink` (its
/// name; empty: the server's default) of the PulseAudio server the
/// environment names (PULSE_SERVER, client.conf, XDG_RUNTIME_DIR), never
/// autospawned; pipewire-pulse serves it as well. libpulse is loaded on the
/// first call, and not at all when no server socket exists.
///
/// The stream holds about 0.4 s (BufferFrames) and asks for 0.2 s at a time
/// (BlockFrames) while the sink runs 5.8 ms ahead of what is heard; Drain
/// returns once the sink reports the last frame played (on pipewire-pulse
/// once the read index it reports has passed the frames written, before it
/// answers the drain), TakeBack keeps what the sink has taken and a few
/// milliseconds more.
///
/// Throws ServerAbsent when no server answers (no socket, connection
/// refused, no answer within a second), std::runtime_error "no sink is
/// called 'NAME'" for a sink the server does not have, and
/// std::system_error (libpulse's error text) or std::runtime_error when the
/// stream cannot be opened otherwise.
std::unique_ptr<Output> OpenPulseOutput(const std::string& sink, const StreamIdentity& identity);

/// The server's sinks ("pulse:SINK", with their descriptions), the default
/// first. Throws ServerAbsent when no PulseAudio server answers.
std::vector<DeviceEntry> ListPulseDevices();

}  // namespace audio::output
