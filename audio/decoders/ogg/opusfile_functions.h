// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <opusfile.h>

namespace audio {

/// The functions of libopusfile the audio library uses, loaded on first use.
struct OpusfileFunctions {
  decltype(&::op_open_callbacks) open_callbacks;
  decltype(&::op_free) free;
  decltype(&::op_link_count) link_count;
  decltype(&::op_channel_count) channel_count;
  decltype(&::op_pcm_total) pcm_total;
  decltype(&::op_pcm_seek) pcm_seek;
  decltype(&::op_read_float) read_float;
  decltype(&::op_tags) tags;
};

/// libopusfile, loaded the first time it is asked for (thread-safe). Throws
/// std::runtime_error when it cannot be loaded.
const OpusfileFunctions& Opusfile();

}  // namespace audio
