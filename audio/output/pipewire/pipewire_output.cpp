// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pipewire/pipewire_output.h"

#include <algorithm>

#include "audio/output/pipewire/pipewire_connection.h"
#include "audio/output/pipewire/pipewire_playback.h"
#include "audio/output/pipewire/pipewire_registry.h"

namespace audio::output {
namespace {

constexpr const char* kListingClientName = "VeskarAudioPlayer";
constexpr const char* kValuePrefix = "pipewire:";

using pipewire::LoopLock;
using pipewire::PipeWireConnection;
using pipewire::PipeWirePlayback;
using pipewire::PipeWireSink;
using pipewire::SinkRegistry;

// Turns each sink into a "pipewire:NODE" entry and moves the default's entry to the front, while
// stable_partition keeps the registry's order among the rest: sinks A, B, C with default B give B,
// A, C. An empty default matches no entry, because the registry keeps no sink without a name.
std::vector<DeviceEntry> Entries(const std::vector<PipeWireSink>& sinks,
                                 const std::string& defaultSink) {
  std::vector<DeviceEntry> devices;
  for (const PipeWireSink& sink : sinks)
    devices.push_back({kValuePrefix + sink.name, sink.description});
  std::stable_partition(devices.begin(), devices.end(), [&](const DeviceEntry& entry) {
    return entry.value == kValuePrefix + defaultSink;
  });
  return devices;
}

}  // namespace

std::unique_ptr<Output> OpenPipeWireOutput(const std::string& node,
                                           const StreamIdentity& identity) {
  // Without a server, the automatic choice moves on without loading the
  // library at all.
  pipewire::RequirePipeWireSocket();
  return std::make_unique<PipeWirePlayback>(node, identity);
}

std::vector<DeviceEntry> ListPipeWireDevices() {
  pipewire::RequirePipeWireSocket();
  PipeWireConnection connection(kListingClientName);
  // Held for the whole listing, so the registry is created, bound and read under the loop's lock.
  const LoopLock lock(connection.Loop());
  SinkRegistry registry(connection);
  // Called before Sinks(): its first round trip is what brings in the global events that fill the
  // sink list, which the registry's constructor only asks for.
  const std::string defaultSink = registry.DefaultSink();
  return Entries(registry.Sinks(), defaultSink);
}

}  // namespace audio::output
