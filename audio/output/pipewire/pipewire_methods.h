// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <pipewire/core.h>
#include <pipewire/extensions/metadata.h>

namespace audio::output::pipewire {

// The methods of PipeWire's interfaces are macros around C casts: expanded
// here once, with the warning about those casts off, instead of at every
// call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"

/// pw_core_add_listener.
inline void AddCoreListener(pw_core* core, spa_hook* hook, const pw_core_events* events,
                            void* data) {
  pw_core_add_listener(core, hook, events, data);
}

/// pw_core_sync on the core itself: returns the sequence number its "done"
/// event carries.
inline int SyncCore(pw_core* core) { return pw_core_sync(core, PW_ID_CORE, 0); }

/// pw_registry_add_listener.
inline void AddRegistryListener(pw_registry* registry, spa_hook* hook,
                                const pw_registry_events* events, void* data) {
  pw_registry_add_listener(registry, hook, events, data);
}

/// pw_metadata_add_listener.
inline void AddMetadataListener(pw_metadata* metadata, spa_hook* hook,
                                const pw_metadata_events* events, void* data) {
  pw_metadata_add_listener(metadata, hook, events, data);
}

#pragma GCC diagnostic pop

}  // namespace audio::output::pipewire
