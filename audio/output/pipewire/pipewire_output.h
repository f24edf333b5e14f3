// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output/output.h"

namespace audio::output {

/// A pw_stream to node `node` (its node.name; empty: the server's default
/// sink) of the PipeWire server the environment names (PIPEWIRE_REMOTE,
/// PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR), linked by the session manager.
/// It buffers about 370 ms (BufferFrames) in a graph quantum of 1024 frames
/// (see pipewire_playback.h). libpipewire-0.3 is loaded on the first call,
/// once a socket of the server is found. Throws ServerAbsent when no
/// PipeWire server answers (no socket, or connection refused), and
/// std::runtime_error or std::system_error when the stream cannot be
/// opened: "no sink is called 'NODE'", "the PipeWire server does not
/// answer" (it hangs), ...
std::unique_ptr<Output> OpenPipeWireOutput(const std::string& node, const StreamIdentity& identity);

/// The server's sinks ("pipewire:NODE", described by node.description),
/// the default first. Throws ServerAbsent when no PipeWire server answers,
/// and std::runtime_error "the PipeWire server does not answer" when it
/// hangs.
std::vector<DeviceEntry> ListPipeWireDevices();

}  // namespace audio::output
