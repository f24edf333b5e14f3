// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/output/pipewire/pipewire_connection.h"

namespace audio::output::pipewire {

/// A node a playback stream can be linked to.
struct PipeWireSink {
  /// node.name: what target.object and --device take.
  std::string name;
  /// node.description ("Built-in Audio Analog Stereo"); node.nick or the
  /// name when the server gives none.
  std::string description;
};

/// The server's sinks and its default sink, as its registry and its
/// "default" metadata announce them. Every call, the destructor too, holds
/// the connection's lock.
class SinkRegistry {
 public:
  /// Asks the server for its registry; the sinks arrive with the next
  /// Roundtrip of the connection.
  explicit SinkRegistry(PipeWireConnection& connection);
  ~SinkRegistry();
  SinkRegistry(const SinkRegistry&) = delete;
  SinkRegistry& operator=(const SinkRegistry&) = delete;

  /// Sinks announced so far, in the registry's order.
  const std::vector<PipeWireSink>& Sinks() const { return sinks_; }
  bool Has(const std::string& name) const;

  /// The default sink's node.name (default.audio.sink), empty when the
  /// session manager names none. Waits for the server (two round trips);
  /// throws as PipeWireConnection::Roundtrip.
  std::string DefaultSink();

 private:
  static void OnGlobal(void* data, uint32_t id, uint32_t permissions, const char* type,
                       uint32_t version, const spa_dict* properties);
  static int OnMetadataProperty(void* data, uint32_t subject, const char* key, const char* type,
                                const char* value);

  PipeWireConnection& connection_;
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  uint32_t defaultMetadata_ = SPA_ID_INVALID;
  pw_proxy* metadata_ = nullptr;
  spa_hook metadataListener_{};
  std::vector<PipeWireSink> sinks_;
  std::string defaultSink_;
};

}  // namespace audio::output::pipewire
