// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/sndfile/sndfile_functions.h"

#include "audio/access/shared_library.h"

namespace audio {
namespace {

// Fetches each libsndfile function by its exported name; the braces fill SndfileFunctions by
// position, so the order must match its fields.
SndfileFunctions LoadSndfile(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::sf_open_fd)>("sf_open_fd"),
      library.Get<decltype(&::sf_close)>("sf_close"),
      library.Get<decltype(&::sf_seek)>("sf_seek"),
      library.Get<decltype(&::sf_readf_float)>("sf_readf_float"),
      library.Get<decltype(&::sf_command)>("sf_command"),
      library.Get<decltype(&::sf_strerror)>("sf_strerror"),
  };
}

}  // namespace

const SndfileFunctions& Sndfile() {
  // The library is declared before the table, so it outlives the function pointers taken from it.
  static const SharedLibrary library("libsndfile.so.1");
  static const SndfileFunctions functions = LoadSndfile(library);
  return functions;
}

}  // namespace audio
