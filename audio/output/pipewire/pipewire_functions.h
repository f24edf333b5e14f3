// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <pipewire/context.h>
#include <pipewire/core.h>
#include <pipewire/data-loop.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <pipewire/properties.h>
#include <pipewire/proxy.h>
#include <pipewire/stream.h>
#include <pipewire/thread-loop.h>

namespace audio::output::pipewire {

/// The functions of libpipewire-0.3 the PipeWire output uses, loaded on
/// first use. Everything else it calls (the core, registry and metadata
/// methods, the SPA pod builders, spa_json) is inline in the headers.
struct PipeWireFunctions {
  decltype(&::pw_init) init;

  decltype(&::pw_thread_loop_new) thread_loop_new;
  decltype(&::pw_thread_loop_destroy) thread_loop_destroy;
  decltype(&::pw_thread_loop_start) thread_loop_start;
  decltype(&::pw_thread_loop_stop) thread_loop_stop;
  decltype(&::pw_thread_loop_lock) thread_loop_lock;
  decltype(&::pw_thread_loop_unlock) thread_loop_unlock;
  decltype(&::pw_thread_loop_signal) thread_loop_signal;
  decltype(&::pw_thread_loop_get_loop) thread_loop_get_loop;
  decltype(&::pw_thread_loop_get_time) thread_loop_get_time;
  decltype(&::pw_thread_loop_timed_wait_full) thread_loop_timed_wait_full;

  decltype(&::pw_context_new) context_new;
  decltype(&::pw_context_destroy) context_destroy;
  decltype(&::pw_context_add_spa_lib) context_add_spa_lib;
  decltype(&::pw_context_load_module) context_load_module;
  decltype(&::pw_context_connect) context_connect;
  decltype(&::pw_context_get_data_loop) context_get_data_loop;
  decltype(&::pw_data_loop_invoke) data_loop_invoke;
  decltype(&::pw_core_disconnect) core_disconnect;
  decltype(&::pw_proxy_destroy) proxy_destroy;

  decltype(&::pw_properties_new) properties_new;
  decltype(&::pw_properties_set) properties_set;

  decltype(&::pw_stream_new) stream_new;
  decltype(&::pw_stream_destroy) stream_destroy;
  decltype(&::pw_stream_add_listener) stream_add_listener;
  decltype(&::pw_stream_connect) stream_connect;
  decltype(&::pw_stream_dequeue_buffer) stream_dequeue_buffer;
  decltype(&::pw_stream_queue_buffer) stream_queue_buffer;
  decltype(&::pw_stream_get_time_n) stream_get_time_n;
  decltype(&::pw_stream_flush) stream_flush;
  decltype(&::pw_stream_update_properties) stream_update_properties;
  decltype(&::pw_stream_set_active) stream_set_active;
};

/// Keeps the client modules and SPA plugins a playback stream has loaded
/// (protocol-native, client-node, adapter, audioconvert) loaded for the
/// rest of the process, as the library itself. Call once a stream is
/// connected; thread-safe, idempotent.
void KeepPlaybackPluginsLoaded() noexcept;

/// libpipewire-0.3, loaded and initialised (pw_init) the first time it is
/// asked for (thread-safe) and never unloaded. Throws std::runtime_error
/// when it cannot be loaded.
const PipeWireFunctions& PipeWire();

}  // namespace audio::output::pipewire
