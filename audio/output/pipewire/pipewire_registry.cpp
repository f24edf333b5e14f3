// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pipewire/pipewire_registry.h"

#include <spa/utils/json.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "audio/output/pipewire/pipewire_methods.h"

namespace audio::output::pipewire {
namespace {

constexpr std::string_view kSinkClass = "Audio/Sink";
constexpr std::string_view kDuplexClass = "Audio/Duplex";
constexpr std::string_view kDefaultMetadataName = "default";
constexpr std::string_view kDefaultSinkKey = "default.audio.sink";
// The playback modules lack the metadata's protocol; only listing needs it.
constexpr const char* kMetadataModule = "libpipewire-module-metadata";
constexpr const char* kDescriptionKeys[] = {PW_KEY_NODE_DESCRIPTION, PW_KEY_NODE_NICK,
                                            PW_KEY_NODE_NAME};
// node.name is at most a few dozen bytes; JSON escapes only shorten it.
constexpr int kNameCapacity = 1024;

// A missing key gives an empty view, so callers treat a missing property and an empty one alike.
std::string_view Lookup(const spa_dict* properties, const char* key) {
  const char* value = spa_dict_lookup(properties, key);
  return value != nullptr ? value : std::string_view();
}

// Any class that begins with Audio/Sink counts, including longer classes under it, but
// Audio/Duplex counts only as an exact match.
bool IsSinkClass(std::string_view mediaClass) {
  return mediaClass.starts_with(kSinkClass) || mediaClass == kDuplexClass;
}

// Tries description, nick and then name, in that order, and returns the first that is not empty; a
// node with none of them gets an empty description.
std::string Description(const spa_dict* properties) {
  for (const char* key : kDescriptionKeys) {
    if (const std::string_view value = Lookup(properties, key); !value.empty())
      return std::string(value);
  }
  return {};
}

// The session manager writes the default sink as {"name":"NODE"}.
std::string NameInJson(const char* value) {
  spa_json document{};
  spa_json object{};
  spa_json_init(&document, value, std::strlen(value));
  // A value that does not open a JSON object yields no name.
  if (spa_json_enter_object(&document, &object) <= 0) return {};
  std::array<char, kNameCapacity> key{};
  std::array<char, kNameCapacity> name{};
  while (spa_json_get_string(&object, key.data(), kNameCapacity) > 0) {
    // Keys are read in order: {"x":1,"name":"y"} skips 1 and returns y.
    if (std::string_view(key.data()) == "name") {
      return spa_json_get_string(&object, name.data(), kNameCapacity) > 0 ? std::string(name.data())
                                                                          : std::string();
    }
    // Skips the value of any other key.
    const char* skipped = nullptr;
    // A value that cannot be skipped ends the search, and the result is empty.
    if (spa_json_next(&object, &skipped) <= 0) break;
  }
  return {};
}

// constexpr so that callers can keep the table in a static: the listener holds a pointer to it for
// as long as the hook is added.
constexpr pw_registry_events MakeRegistryEvents(void (*global)(void*, uint32_t, uint32_t,
                                                               const char*, uint32_t,
                                                               const spa_dict*)) {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = global;
  return events;
}

constexpr pw_metadata_events MakeMetadataEvents(int (*property)(void*, uint32_t, const char*,
                                                                const char*, const char*)) {
  pw_metadata_events events{};
  events.version = PW_VERSION_METADATA_EVENTS;
  events.property = property;
  return events;
}

}  // namespace

// Only asks for the registry: the globals arrive through OnGlobal during a later round trip, so
// sinks_ stays empty until then.
SinkRegistry::SinkRegistry(PipeWireConnection& connection) : connection_(connection) {
  registry_ = pw_core_get_registry(connection_.Core(), PW_VERSION_REGISTRY, 0);
  if (registry_ == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot ask for the registry");
  static constexpr pw_registry_events kEvents = MakeRegistryEvents(&OnGlobal);
  AddRegistryListener(registry_, &registryListener_, &kEvents, this);
}

// Each listener is removed before its proxy is destroyed, so no event reaches this object once it
// is gone; the metadata is torn down only if DefaultSink bound it.
SinkRegistry::~SinkRegistry() {
  if (metadata_ != nullptr) {
    spa_hook_remove(&metadataListener_);
    PipeWire().proxy_destroy(metadata_);
  }
  spa_hook_remove(&registryListener_);
  PipeWire().proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
}

// Sees only the sinks received so far, so it is meaningful only after a round trip.
bool SinkRegistry::Has(const std::string& name) const {
  return std::any_of(sinks_.begin(), sinks_.end(),
                     [&](const PipeWireSink& sink) { return sink.name == name; });
}

std::string SinkRegistry::DefaultSink() {
  // Brings in every global, including the id of the "default" metadata; without that metadata the
  // answer is empty.
  connection_.Roundtrip();
  if (defaultMetadata_ == SPA_ID_INVALID) return {};
  // The metadata's protocol is loaded before binding, since the proxy needs it.
  connection_.LoadModule(kMetadataModule);
  void* bound = pw_registry_bind(registry_, defaultMetadata_, PW_TYPE_INTERFACE_Metadata,
                                 PW_VERSION_METADATA, 0);
  if (bound == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot read the default sink");
  metadata_ = static_cast<pw_proxy*>(bound);
  static constexpr pw_metadata_events kEvents = MakeMetadataEvents(&OnMetadataProperty);
  AddMetadataListener(static_cast<pw_metadata*>(bound), &metadataListener_, &kEvents, this);
  // The metadata sends every property it holds when bound.
  connection_.Roundtrip();
  // Empty when the metadata has no default.audio.sink or its JSON has no name.
  return defaultSink_;
}

void SinkRegistry::OnGlobal(void* data, uint32_t id, uint32_t /*permissions*/, const char* type,
                            uint32_t /*version*/, const spa_dict* properties) {
  auto* self = static_cast<SinkRegistry*>(data);
  // Globals that come without properties cannot be classified, so they are ignored.
  if (properties == nullptr) return;
  const std::string_view kind = type;
  if (kind == PW_TYPE_INTERFACE_Node && IsSinkClass(Lookup(properties, PW_KEY_MEDIA_CLASS))) {
    const std::string_view name = Lookup(properties, PW_KEY_NODE_NAME);
    // A node without node.name is skipped: that name is what both the entry value and Has match
    // on.
    if (!name.empty()) self->sinks_.push_back({std::string(name), Description(properties)});
  } else if (kind == PW_TYPE_INTERFACE_Metadata &&
             Lookup(properties, PW_KEY_METADATA_NAME) == kDefaultMetadataName) {
    // If several metadata objects are named "default", the last announced wins.
    self->defaultMetadata_ = id;
  }
}

int SinkRegistry::OnMetadataProperty(void* data, uint32_t subject, const char* key,
                                     const char* /*type*/, const char* value) {
  auto* self = static_cast<SinkRegistry*>(data);
  // Only the property on the core subject counts, not per-node ones; a null value, a removal,
  // leaves the previous default in place.
  if (subject == PW_ID_CORE && key != nullptr && value != nullptr && key == kDefaultSinkKey) {
    self->defaultSink_ = NameInJson(value);
  }
  return 0;
}

}  // namespace audio::output::pipewire
