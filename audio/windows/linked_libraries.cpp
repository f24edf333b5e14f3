// SPDX-License-Identifier: GPL-2.0-or-later
// On Windows libsndfile, libFLAC, libopusfile and libsoxr are linked into
// the executable, which must not need DLLs beside the system's: the tables
// point at the linked functions, and there is nothing to load.

#include "audio/flac_library.h"
#include "audio/opusfile_library.h"
#include "audio/sndfile_library.h"
#include "audio/soxr_library.h"

namespace audio {

const SndfileLibrary& Sndfile() {
  static constexpr SndfileLibrary kFunctions{
      &::sf_open_fd, &::sf_close, &::sf_seek, &::sf_readf_float, &::sf_command, &::sf_strerror,
  };
  return kFunctions;
}

const FlacLibrary& Flac() {
  static constexpr FlacLibrary kFunctions{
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
  };
  return kFunctions;
}

const OpusfileLibrary& Opusfile() {
  static constexpr OpusfileLibrary kFunctions{
      &::op_open_callbacks, &::op_free,     &::op_link_count, &::op_channel_count,
      &::op_pcm_total,      &::op_pcm_seek, &::op_read_float,
  };
  return kFunctions;
}

const SoxrLibrary& Soxr() {
  static constexpr SoxrLibrary kFunctions{
      &::soxr_io_spec, &::soxr_quality_spec, &::soxr_create,  &::soxr_process,
      &::soxr_clear,   &::soxr_delete,       &::soxr_version,
  };
  return kFunctions;
}

}  // namespace audio
