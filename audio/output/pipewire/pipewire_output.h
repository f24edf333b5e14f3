#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output/output.h"

namespace audio::output {

/// A pw_stream to node `node` (its node.name; empty: the server's default
/// sink) of the PipeWire server the environment names (PIPEWIRE_REMOTE,
/// PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR). libpipewire-0.3 is loaded on the
/// first call. Throws ServerAbsent when no PipeWire server answers, and
/// std::runtime_error or std::system_error ("no sink is called 'NODE'", ...)
/// when the stream cannot be opened.
std::unique_ptr<Output> OpenPipeWireOutput(const std::string& node, const StreamIdentity& identity);

/// The server's sinks ("pipewire:NODE"), the default first. Throws
/// ServerAbsent when no PipeWire server answers.
std::vector<DeviceEntry> ListPipeWireDevices();

}  // namespace audio::output
