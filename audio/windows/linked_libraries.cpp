// SPDX-License-Identifier: GPL-2.0-or-later
// On Windows libsndfile and libsoxr are linked into the executable, which
// must not need DLLs beside the system's: the tables point at the linked
// functions, and there is nothing to load.

#include "audio/sndfile_library.h"
#include "audio/soxr_library.h"

namespace audio {

const SndfileLibrary& Sndfile() {
  static constexpr SndfileLibrary kFunctions{
      &::sf_open_fd, &::sf_close, &::sf_seek, &::sf_readf_float, &::sf_command, &::sf_strerror,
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
