// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

namespace audio::output::pulse {

/// The functions of libpulse the Pulse output uses, loaded on first use.
struct PulseFunctions {
  // Each member has exactly the type of the libpulse function it is named after, minus the pa_
  // prefix, so a call reads Pulse().threaded_mainloop_lock(mainloop) just as the library's own
  // would.
  decltype(&::pa_threaded_mainloop_new) threaded_mainloop_new;
  decltype(&::pa_threaded_mainloop_free) threaded_mainloop_free;
  decltype(&::pa_threaded_mainloop_start) threaded_mainloop_start;
  decltype(&::pa_threaded_mainloop_stop) threaded_mainloop_stop;
  decltype(&::pa_threaded_mainloop_lock) threaded_mainloop_lock;
  decltype(&::pa_threaded_mainloop_unlock) threaded_mainloop_unlock;
  decltype(&::pa_threaded_mainloop_get_api) threaded_mainloop_get_api;
  // Nonzero when called from the main loop's own thread; Connection uses it to raise only that
  // thread's priority.
  decltype(&::pa_threaded_mainloop_in_thread) threaded_mainloop_in_thread;

  // Property lists are filled before the context or a stream is created, and freed afterwards.
  decltype(&::pa_proplist_new) proplist_new;
  decltype(&::pa_proplist_free) proplist_free;
  decltype(&::pa_proplist_sets) proplist_sets;

  decltype(&::pa_context_new_with_proplist) context_new_with_proplist;
  decltype(&::pa_context_unref) context_unref;
  decltype(&::pa_context_set_state_callback) context_set_state_callback;
  decltype(&::pa_context_connect) context_connect;
  decltype(&::pa_context_disconnect) context_disconnect;
  decltype(&::pa_context_get_state) context_get_state;
  // The context's last error code, a PA_ERR_* value that PulseError turns into a message.
  decltype(&::pa_context_errno) context_errno;
  decltype(&::pa_context_get_server_info) context_get_server_info;
  decltype(&::pa_context_get_sink_info_list) context_get_sink_info_list;
  // Sink lookups by name and by index. The name may be a special one such as @DEFAULT_SINK@, which
  // the output passes when no sink is given.
  decltype(&::pa_context_get_sink_info_by_name) context_get_sink_info_by_name;
  decltype(&::pa_context_get_sink_info_by_index) context_get_sink_info_by_index;
  decltype(&::pa_context_get_sink_input_info_list) context_get_sink_input_info_list;

  decltype(&::pa_stream_new_with_proplist) stream_new_with_proplist;
  decltype(&::pa_stream_unref) stream_unref;
  decltype(&::pa_stream_set_state_callback) stream_set_state_callback;
  decltype(&::pa_stream_set_write_callback) stream_set_write_callback;
  decltype(&::pa_stream_connect_playback) stream_connect_playback;
  decltype(&::pa_stream_get_state) stream_get_state;
  decltype(&::pa_stream_writable_size) stream_writable_size;
  decltype(&::pa_stream_write) stream_write;
  decltype(&::pa_stream_drain) stream_drain;
  decltype(&::pa_stream_flush) stream_flush;
  decltype(&::pa_stream_cork) stream_cork;
  decltype(&::pa_stream_update_timing_info) stream_update_timing_info;
  decltype(&::pa_stream_get_timing_info) stream_get_timing_info;
  decltype(&::pa_stream_get_buffer_attr) stream_get_buffer_attr;
  decltype(&::pa_stream_set_buffer_attr) stream_set_buffer_attr;
  decltype(&::pa_stream_set_name) stream_set_name;

  // Unreferencing only drops the caller's hold and lets the request run to its answer. Cancelling
  // also keeps its callback from being called, which the output uses for answers it no longer
  // wants.
  decltype(&::pa_operation_unref) operation_unref;
  decltype(&::pa_operation_cancel) operation_cancel;

  // Can return null for a code it does not know, which PulseErrorCategory checks for.
  decltype(&::pa_strerror) strerror;
};

/// libpulse, loaded the first time it is asked for (thread-safe) and never
/// unloaded. Throws std::runtime_error when it cannot be loaded.
const PulseFunctions& Pulse();

}  // namespace audio::output::pulse
