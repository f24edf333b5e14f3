// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pipewire/pipewire_functions.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "audio/access/shared_library.h"

namespace audio::output::pipewire {
namespace {

PipeWireFunctions LoadPipeWire(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::pw_init)>("pw_init"),

      library.Get<decltype(&::pw_thread_loop_new)>("pw_thread_loop_new"),
      library.Get<decltype(&::pw_thread_loop_destroy)>("pw_thread_loop_destroy"),
      library.Get<decltype(&::pw_thread_loop_start)>("pw_thread_loop_start"),
      library.Get<decltype(&::pw_thread_loop_stop)>("pw_thread_loop_stop"),
      library.Get<decltype(&::pw_thread_loop_lock)>("pw_thread_loop_lock"),
      library.Get<decltype(&::pw_thread_loop_unlock)>("pw_thread_loop_unlock"),
      library.Get<decltype(&::pw_thread_loop_signal)>("pw_thread_loop_signal"),
      library.Get<decltype(&::pw_thread_loop_get_loop)>("pw_thread_loop_get_loop"),
      library.Get<decltype(&::pw_thread_loop_get_time)>("pw_thread_loop_get_time"),
      library.Get<decltype(&::pw_thread_loop_timed_wait_full)>("pw_thread_loop_timed_wait_full"),

      library.Get<decltype(&::pw_context_new)>("pw_context_new"),
      library.Get<decltype(&::pw_context_destroy)>("pw_context_destroy"),
      library.Get<decltype(&::pw_context_add_spa_lib)>("pw_context_add_spa_lib"),
      library.Get<decltype(&::pw_context_load_module)>("pw_context_load_module"),
      library.Get<decltype(&::pw_context_connect)>("pw_context_connect"),
      library.Get<decltype(&::pw_context_get_data_loop)>("pw_context_get_data_loop"),
      library.Get<decltype(&::pw_data_loop_invoke)>("pw_data_loop_invoke"),
      library.Get<decltype(&::pw_core_disconnect)>("pw_core_disconnect"),
      library.Get<decltype(&::pw_proxy_destroy)>("pw_proxy_destroy"),

      library.Get<decltype(&::pw_properties_new)>("pw_properties_new"),
      library.Get<decltype(&::pw_properties_set)>("pw_properties_set"),

      library.Get<decltype(&::pw_stream_new)>("pw_stream_new"),
      library.Get<decltype(&::pw_stream_destroy)>("pw_stream_destroy"),
      library.Get<decltype(&::pw_stream_add_listener)>("pw_stream_add_listener"),
      library.Get<decltype(&::pw_stream_connect)>("pw_stream_connect"),
      library.Get<decltype(&::pw_stream_dequeue_buffer)>("pw_stream_dequeue_buffer"),
      library.Get<decltype(&::pw_stream_queue_buffer)>("pw_stream_queue_buffer"),
      library.Get<decltype(&::pw_stream_get_time_n)>("pw_stream_get_time_n"),
      library.Get<decltype(&::pw_stream_flush)>("pw_stream_flush"),
      library.Get<decltype(&::pw_stream_update_properties)>("pw_stream_update_properties"),
      library.Get<decltype(&::pw_stream_set_active)>("pw_stream_set_active"),
  };
}

// pw_init sends the library's log to the systemd journal when journald
// runs, and loads libspa-journal, with libsystemd and six more libraries,
// for it: 8 to 20 ms more of a start on this machine with a journal socket.
// The player reports failures by exceptions and keeps the library's log
// off anyway (see pipewire_connection.cpp); a user who sets the variable
// still gets the journal.
void KeepLogOutOfJournal() { setenv("PIPEWIRE_LOG_SYSTEMD", "false", 0); }

PipeWireFunctions LoadAndInitialise() {
  static const SharedLibrary library("libpipewire-0.3.so.0");
  PipeWireFunctions functions = LoadPipeWire(library);
  KeepLogOutOfJournal();
  functions.init(nullptr, nullptr);
  return functions;
}

// The sonames of what pw_stream_connect has loaded by then.
constexpr const char* kPlaybackPlugins[] = {
    "libpipewire-module-protocol-native.so",
    "libpipewire-module-client-node.so",
    "libpipewire-module-adapter.so",
    "libspa-audioconvert.so",
};

}  // namespace

// A context unloads its modules and plugins when destroyed: eleven shared
// objects unmapped (protocol-native brings libsystemd and six more), 1 to 3
// ms of an output's end on this machine, and all loaded again by the next
// output of the process. A reference of our own, never dropped, keeps them.
void KeepPlaybackPluginsLoaded() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* plugin : kPlaybackPlugins) {
      // RTLD_NOLOAD: only what is loaded already; nothing is left to close.
      [[maybe_unused]] void* kept = dlopen(plugin, RTLD_NOW | RTLD_NOLOAD);
    }
  });
}

// Loaded once and never unloaded, like the decoders' libraries: outputs may
// live until exit, and unloading then would only drop what the library
// allocated for itself.
const PipeWireFunctions& PipeWire() {
  static const PipeWireFunctions functions = LoadAndInitialise();
  return functions;
}

}  // namespace audio::output::pipewire
