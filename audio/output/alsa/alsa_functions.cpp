// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/alsa/alsa_functions.h"

#include "audio/access/shared_library.h"

namespace audio::output {
namespace {

// The signature matches ALSA's variadic error handler, and every argument is discarded.
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// The braces fill AlsaFunctions by position, so they must follow its field order. Several fields
// share a type (pcm_prepare, pcm_drain and pcm_drop all take only a snd_pcm_t*), so two swapped
// entries would still compile yet call the wrong function.
AlsaFunctions LoadAlsa(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::snd_asoundlib_version)>("snd_asoundlib_version"),
      library.Get<decltype(&::snd_strerror)>("snd_strerror"),
      library.Get<decltype(&::snd_lib_error_set_handler)>("snd_lib_error_set_handler"),
      library.Get<decltype(&::snd_config_update_free_global)>("snd_config_update_free_global"),

      library.Get<decltype(&::snd_device_name_hint)>("snd_device_name_hint"),
      library.Get<decltype(&::snd_device_name_get_hint)>("snd_device_name_get_hint"),
      library.Get<decltype(&::snd_device_name_free_hint)>("snd_device_name_free_hint"),

      library.Get<decltype(&::snd_pcm_open)>("snd_pcm_open"),
      library.Get<decltype(&::snd_pcm_close)>("snd_pcm_close"),
      library.Get<decltype(&::snd_pcm_writei)>("snd_pcm_writei"),
      library.Get<decltype(&::snd_pcm_prepare)>("snd_pcm_prepare"),
      library.Get<decltype(&::snd_pcm_resume)>("snd_pcm_resume"),
      library.Get<decltype(&::snd_pcm_drain)>("snd_pcm_drain"),
      library.Get<decltype(&::snd_pcm_drop)>("snd_pcm_drop"),
      library.Get<decltype(&::snd_pcm_delay)>("snd_pcm_delay"),
      library.Get<decltype(&::snd_pcm_nonblock)>("snd_pcm_nonblock"),
      library.Get<decltype(&::snd_pcm_type)>("snd_pcm_type"),
      library.Get<decltype(&::snd_pcm_dump)>("snd_pcm_dump"),
      library.Get<decltype(&::snd_output_buffer_open)>("snd_output_buffer_open"),
      library.Get<decltype(&::snd_output_buffer_string)>("snd_output_buffer_string"),
      library.Get<decltype(&::snd_output_close)>("snd_output_close"),
      library.Get<decltype(&::snd_pcm_poll_descriptors_count)>("snd_pcm_poll_descriptors_count"),
      library.Get<decltype(&::snd_pcm_poll_descriptors)>("snd_pcm_poll_descriptors"),
      library.Get<decltype(&::snd_pcm_poll_descriptors_revents)>(
          "snd_pcm_poll_descriptors_revents"),

      library.Get<decltype(&::snd_pcm_hw_params_malloc)>("snd_pcm_hw_params_malloc"),
      library.Get<decltype(&::snd_pcm_hw_params_free)>("snd_pcm_hw_params_free"),
      library.Get<decltype(&::snd_pcm_hw_params_copy)>("snd_pcm_hw_params_copy"),
      library.Get<decltype(&::snd_pcm_hw_params_any)>("snd_pcm_hw_params_any"),
      library.Get<decltype(&::snd_pcm_hw_params_set_access)>("snd_pcm_hw_params_set_access"),
      library.Get<decltype(&::snd_pcm_hw_params_set_format)>("snd_pcm_hw_params_set_format"),
      library.Get<decltype(&::snd_pcm_hw_params_set_channels)>("snd_pcm_hw_params_set_channels"),
      library.Get<decltype(&::snd_pcm_hw_params_set_rate_resample)>(
          "snd_pcm_hw_params_set_rate_resample"),
      library.Get<decltype(&::snd_pcm_hw_params_set_rate)>("snd_pcm_hw_params_set_rate"),
      library.Get<decltype(&::snd_pcm_hw_params_set_buffer_time_near)>(
          "snd_pcm_hw_params_set_buffer_time_near"),
      library.Get<decltype(&::snd_pcm_hw_params_set_period_time_near)>(
          "snd_pcm_hw_params_set_period_time_near"),
      library.Get<decltype(&::snd_pcm_hw_params_get_rate)>("snd_pcm_hw_params_get_rate"),
      library.Get<decltype(&::snd_pcm_hw_params_get_buffer_size)>(
          "snd_pcm_hw_params_get_buffer_size"),
      library.Get<decltype(&::snd_pcm_hw_params_get_period_size)>(
          "snd_pcm_hw_params_get_period_size"),
      library.Get<decltype(&::snd_pcm_hw_params)>("snd_pcm_hw_params"),

      library.Get<decltype(&::snd_pcm_sw_params_malloc)>("snd_pcm_sw_params_malloc"),
      library.Get<decltype(&::snd_pcm_sw_params_free)>("snd_pcm_sw_params_free"),
      library.Get<decltype(&::snd_pcm_sw_params_current)>("snd_pcm_sw_params_current"),
      library.Get<decltype(&::snd_pcm_sw_params_set_start_threshold)>(
          "snd_pcm_sw_params_set_start_threshold"),
      library.Get<decltype(&::snd_pcm_sw_params_set_avail_min)>("snd_pcm_sw_params_set_avail_min"),
      library.Get<decltype(&::snd_pcm_sw_params)>("snd_pcm_sw_params"),
  };
}

// ALSA prints its errors on stderr before it returns them; the library
// reports them itself, once and with context, so ALSA's own go before any
// other call can fail.
AlsaFunctions LoadSilencedAlsa(const SharedLibrary& library) {
  // Every symbol is resolved before the handler is set, so a missing one fails the load before
  // ALSA's behaviour changes.
  AlsaFunctions functions = LoadAlsa(library);
  // The handler is global to ALSA, so it silences its messages for every user in the process, not
  // just this library.
  functions.lib_error_set_handler(IgnoreAlsaError);
  return functions;
}

}  // namespace

const AlsaFunctions& Alsa() {
  // The library is constructed before the function table, so it is destroyed after it, and the
  // pointers stay valid as long as the table exists.
  static const SharedLibrary library("libasound.so.2");
  // C++ makes this initialisation thread-safe. If loading throws, the static stays uninitialised
  // and the next call tries again.
  static const AlsaFunctions functions = LoadSilencedAlsa(library);
  return functions;
}

}  // namespace audio::output
