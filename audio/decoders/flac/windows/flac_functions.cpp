// SPDX-License-Identifier: GPL-2.0-or-later
// On Windows libFLAC is linked into the executable, which must not need
// DLLs beside the system's: the table points at the linked functions, and
// there is nothing to load.

#include "audio/decoders/flac/flac_functions.h"

namespace audio {

const FlacFunctions& Flac() {
  static constexpr FlacFunctions kFunctions{
      &::FLAC__stream_decoder_new,
      &::FLAC__stream_decoder_delete,
      &::FLAC__stream_decoder_init_stream,
      &::FLAC__stream_decoder_finish,
      &::FLAC__stream_decoder_flush,
      &::FLAC__stream_decoder_process_single,
      &::FLAC__stream_decoder_process_until_end_of_metadata,
      &::FLAC__stream_decoder_seek_absolute,
      &::FLAC__stream_decoder_get_state,
      &::FLAC__stream_decoder_get_decode_position,
      &::FLAC__stream_decoder_set_metadata_respond,
  };
  return kFunctions;
}

}  // namespace audio
