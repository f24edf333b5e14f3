// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pulse/pulse_functions.h"

#include "audio/access/shared_library.h"

namespace audio::output::pulse {
namespace {

// Looks each symbol up by its exported name and types it with decltype of libpulse's own
// declaration, so every pointer carries the real signature. The braces fill PulseFunctions in
// member order, so the entries must stay in the struct's order. Neighbours of one type, such as
// the lock and unlock functions that both take a pa_threaded_mainloop*, would still compile if
// swapped, and would then call the wrong function.
PulseFunctions LoadPulse(const SharedLibrary& library) {
  // Each Get names the symbol as libpulse exports it, pa_ prefix included, while the struct
  // members drop that prefix.
  return {
      library.Get<decltype(&::pa_threaded_mainloop_new)>("pa_threaded_mainloop_new"),
      library.Get<decltype(&::pa_threaded_mainloop_free)>("pa_threaded_mainloop_free"),
      library.Get<decltype(&::pa_threaded_mainloop_start)>("pa_threaded_mainloop_start"),
      library.Get<decltype(&::pa_threaded_mainloop_stop)>("pa_threaded_mainloop_stop"),
      library.Get<decltype(&::pa_threaded_mainloop_lock)>("pa_threaded_mainloop_lock"),
      library.Get<decltype(&::pa_threaded_mainloop_unlock)>("pa_threaded_mainloop_unlock"),
      library.Get<decltype(&::pa_threaded_mainloop_get_api)>("pa_threaded_mainloop_get_api"),
      library.Get<decltype(&::pa_threaded_mainloop_in_thread)>("pa_threaded_mainloop_in_thread"),

      library.Get<decltype(&::pa_proplist_new)>("pa_proplist_new"),
      library.Get<decltype(&::pa_proplist_free)>("pa_proplist_free"),
      library.Get<decltype(&::pa_proplist_sets)>("pa_proplist_sets"),

      library.Get<decltype(&::pa_context_new_with_proplist)>("pa_context_new_with_proplist"),
      library.Get<decltype(&::pa_context_unref)>("pa_context_unref"),
      library.Get<decltype(&::pa_context_set_state_callback)>("pa_context_set_state_callback"),
      library.Get<decltype(&::pa_context_connect)>("pa_context_connect"),
      library.Get<decltype(&::pa_context_disconnect)>("pa_context_disconnect"),
      library.Get<decltype(&::pa_context_get_state)>("pa_context_get_state"),
      library.Get<decltype(&::pa_context_errno)>("pa_context_errno"),
      library.Get<decltype(&::pa_context_get_server_info)>("pa_context_get_server_info"),
      library.Get<decltype(&::pa_context_get_sink_info_list)>("pa_context_get_sink_info_list"),
      library.Get<decltype(&::pa_context_get_sink_info_by_name)>(
          "pa_context_get_sink_info_by_name"),
      library.Get<decltype(&::pa_context_get_sink_info_by_index)>(
          "pa_context_get_sink_info_by_index"),
      library.Get<decltype(&::pa_context_get_sink_input_info_list)>(
          "pa_context_get_sink_input_info_list"),

      library.Get<decltype(&::pa_stream_new_with_proplist)>("pa_stream_new_with_proplist"),
      library.Get<decltype(&::pa_stream_unref)>("pa_stream_unref"),
      library.Get<decltype(&::pa_stream_set_state_callback)>("pa_stream_set_state_callback"),
      library.Get<decltype(&::pa_stream_set_write_callback)>("pa_stream_set_write_callback"),
      library.Get<decltype(&::pa_stream_connect_playback)>("pa_stream_connect_playback"),
      library.Get<decltype(&::pa_stream_get_state)>("pa_stream_get_state"),
      library.Get<decltype(&::pa_stream_writable_size)>("pa_stream_writable_size"),
      library.Get<decltype(&::pa_stream_write)>("pa_stream_write"),
      library.Get<decltype(&::pa_stream_drain)>("pa_stream_drain"),
      library.Get<decltype(&::pa_stream_flush)>("pa_stream_flush"),
      library.Get<decltype(&::pa_stream_cork)>("pa_stream_cork"),
      library.Get<decltype(&::pa_stream_update_timing_info)>("pa_stream_update_timing_info"),
      library.Get<decltype(&::pa_stream_get_timing_info)>("pa_stream_get_timing_info"),
      library.Get<decltype(&::pa_stream_get_buffer_attr)>("pa_stream_get_buffer_attr"),
      library.Get<decltype(&::pa_stream_set_buffer_attr)>("pa_stream_set_buffer_attr"),
      library.Get<decltype(&::pa_stream_set_name)>("pa_stream_set_name"),

      library.Get<decltype(&::pa_operation_unref)>("pa_operation_unref"),
      library.Get<decltype(&::pa_operation_cancel)>("pa_operation_cancel"),

      library.Get<decltype(&::pa_strerror)>("pa_strerror"),
  };
}

}  // namespace

// The library is declared before the function table, so it is constructed first and, at exit,
// destroyed after the table; the pointers never outlive the library object. If LoadPulse throws,
// the table stays uninitialized and the next call tries again, while the library object, already
// built, is kept.
const PulseFunctions& Pulse() {
  // The versioned soname is the one the runtime package installs; the unversioned libpulse.so link
  // usually comes only with development files.
  static const SharedLibrary library("libpulse.so.0");
  // Built from the library on the first call only; later calls return the same table without
  // touching the loader.
  static const PulseFunctions functions = LoadPulse(library);
  return functions;
}

}  // namespace audio::output::pulse
