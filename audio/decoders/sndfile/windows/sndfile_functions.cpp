// SPDX-License-Identifier: GPL-2.0-or-later
// On Windows libsndfile is linked into the executable, which must not need
// DLLs beside the system's: the table points at the linked functions, and
// there is nothing to load.

#include "audio/decoders/sndfile/sndfile_functions.h"

namespace audio {

const SndfileFunctions& Sndfile() {
  static constexpr SndfileFunctions kFunctions{
      &::sf_open_fd, &::sf_close, &::sf_seek, &::sf_readf_float, &::sf_command, &::sf_strerror,
  };
  return kFunctions;
}

}  // namespace audio
