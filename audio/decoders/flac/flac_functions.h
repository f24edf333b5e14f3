// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <FLAC/stream_decoder.h>

namespace audio {

/// The functions of libFLAC's stream decoder the FLAC decoder uses, loaded
/// on first use.
struct FlacFunctions {
  decltype(&::FLAC__stream_decoder_new) decoder_new;
  decltype(&::FLAC__stream_decoder_delete) decoder_delete;
  decltype(&::FLAC__stream_decoder_init_stream) init_stream;
  decltype(&::FLAC__stream_decoder_finish) finish;
  decltype(&::FLAC__stream_decoder_flush) flush;
  decltype(&::FLAC__stream_decoder_process_single) process_single;
  decltype(&::FLAC__stream_decoder_process_until_end_of_metadata) process_until_end_of_metadata;
  decltype(&::FLAC__stream_decoder_seek_absolute) seek_absolute;
  decltype(&::FLAC__stream_decoder_get_state) get_state;
  decltype(&::FLAC__stream_decoder_get_decode_position) get_decode_position;
  decltype(&::FLAC__stream_decoder_set_metadata_respond) set_metadata_respond;
};

/// libFLAC, loaded the first time it is asked for (thread-safe). Throws
/// std::runtime_error when it cannot be loaded.
const FlacFunctions& Flac();

}  // namespace audio
