// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <alsa/asoundlib.h>

namespace audio::output {

/// The functions of libasound the ALSA output uses, loaded on first use.
/// Only ALSA's types and constants come from its headers at build time.
struct AlsaFunctions {
  decltype(&::snd_asoundlib_version) asoundlib_version;
  decltype(&::snd_strerror) strerror;
  decltype(&::snd_lib_error_set_handler) lib_error_set_handler;
  /// Drops ALSA's parsed configuration, so that the next open reads it
  /// again (for tests that change the environment it depends on).
  decltype(&::snd_config_update_free_global) config_update_free_global;

  decltype(&::snd_device_name_hint) device_name_hint;
  decltype(&::snd_device_name_get_hint) device_name_get_hint;
  decltype(&::snd_device_name_free_hint) device_name_free_hint;

  decltype(&::snd_pcm_open) pcm_open;
  decltype(&::snd_pcm_close) pcm_close;
  decltype(&::snd_pcm_writei) pcm_writei;
  decltype(&::snd_pcm_prepare) pcm_prepare;
  decltype(&::snd_pcm_resume) pcm_resume;
  decltype(&::snd_pcm_drain) pcm_drain;
  decltype(&::snd_pcm_drop) pcm_drop;
  decltype(&::snd_pcm_delay) pcm_delay;
  decltype(&::snd_pcm_nonblock) pcm_nonblock;
  decltype(&::snd_pcm_type) pcm_type;
  decltype(&::snd_pcm_dump) pcm_dump;
  decltype(&::snd_output_buffer_open) output_buffer_open;
  decltype(&::snd_output_buffer_string) output_buffer_string;
  decltype(&::snd_output_close) output_close;
  decltype(&::snd_pcm_poll_descriptors_count) pcm_poll_descriptors_count;
  decltype(&::snd_pcm_poll_descriptors) pcm_poll_descriptors;
  decltype(&::snd_pcm_poll_descriptors_revents) pcm_poll_descriptors_revents;

  decltype(&::snd_pcm_hw_params_malloc) pcm_hw_params_malloc;
  decltype(&::snd_pcm_hw_params_free) pcm_hw_params_free;
  decltype(&::snd_pcm_hw_params_copy) pcm_hw_params_copy;
  decltype(&::snd_pcm_hw_params_any) pcm_hw_params_any;
  decltype(&::snd_pcm_hw_params_set_access) pcm_hw_params_set_access;
  decltype(&::snd_pcm_hw_params_set_format) pcm_hw_params_set_format;
  decltype(&::snd_pcm_hw_params_set_channels) pcm_hw_params_set_channels;
  decltype(&::snd_pcm_hw_params_set_rate_resample) pcm_hw_params_set_rate_resample;
  decltype(&::snd_pcm_hw_params_set_rate) pcm_hw_params_set_rate;
  decltype(&::snd_pcm_hw_params_set_buffer_time_near) pcm_hw_params_set_buffer_time_near;
  decltype(&::snd_pcm_hw_params_set_period_time_near) pcm_hw_params_set_period_time_near;
  decltype(&::snd_pcm_hw_params_get_rate) pcm_hw_params_get_rate;
  decltype(&::snd_pcm_hw_params_get_buffer_size) pcm_hw_params_get_buffer_size;
  decltype(&::snd_pcm_hw_params_get_period_size) pcm_hw_params_get_period_size;
  decltype(&::snd_pcm_hw_params) pcm_hw_params;

  decltype(&::snd_pcm_sw_params_malloc) pcm_sw_params_malloc;
  decltype(&::snd_pcm_sw_params_free) pcm_sw_params_free;
  decltype(&::snd_pcm_sw_params_current) pcm_sw_params_current;
  decltype(&::snd_pcm_sw_params_set_start_threshold) pcm_sw_params_set_start_threshold;
  decltype(&::snd_pcm_sw_params_set_avail_min) pcm_sw_params_set_avail_min;
  decltype(&::snd_pcm_sw_params) pcm_sw_params;
};

/// libasound, loaded the first time it is asked for (thread-safe) and never
/// unloaded. From then on ALSA prints none of its own error messages on
/// stderr, for the whole process: the library reports failures by
/// exceptions instead. Throws std::runtime_error "cannot load
/// libasound.so.2: REASON" when it cannot be loaded.
const AlsaFunctions& Alsa();

}  // namespace audio::output
