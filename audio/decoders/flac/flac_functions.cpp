// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/flac/flac_functions.h"

#include "audio/access/shared_library.h"

namespace audio {
namespace {

// Looks up each libFLAC entry point by its exported name, typed as the declared function it stands
// for, and fills the table in the order of the braced list, so that order must match
// FlacFunctions' members.
FlacFunctions LoadFlac(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::FLAC__stream_decoder_new)>("FLAC__stream_decoder_new"),
      library.Get<decltype(&::FLAC__stream_decoder_delete)>("FLAC__stream_decoder_delete"),
      library.Get<decltype(&::FLAC__stream_decoder_init_stream)>(
          "FLAC__stream_decoder_init_stream"),
      library.Get<decltype(&::FLAC__stream_decoder_finish)>("FLAC__stream_decoder_finish"),
      library.Get<decltype(&::FLAC__stream_decoder_flush)>("FLAC__stream_decoder_flush"),
      library.Get<decltype(&::FLAC__stream_decoder_process_single)>(
          "FLAC__stream_decoder_process_single"),
      library.Get<decltype(&::FLAC__stream_decoder_process_until_end_of_metadata)>(
          "FLAC__stream_decoder_process_until_end_of_metadata"),
      library.Get<decltype(&::FLAC__stream_decoder_seek_absolute)>(
          "FLAC__stream_decoder_seek_absolute"),
      library.Get<decltype(&::FLAC__stream_decoder_get_state)>("FLAC__stream_decoder_get_state"),
      library.Get<decltype(&::FLAC__stream_decoder_get_decode_position)>(
          "FLAC__stream_decoder_get_decode_position"),
      library.Get<decltype(&::FLAC__stream_decoder_set_metadata_respond)>(
          "FLAC__stream_decoder_set_metadata_respond"),
  };
}

}  // namespace

const FlacFunctions& Flac() {
  // Opened on the first call only; as a function-local static it stays loaded until the program
  // exits, so the pointers taken from it stay valid for every caller.
  static const SharedLibrary library("libFLAC.so.12");
  // Built after `library` and destroyed before it, since statics are destroyed in reverse order of
  // construction; later calls return the same table without looking anything up again.
  static const FlacFunctions functions = LoadFlac(library);
  return functions;
}

}  // namespace audio
