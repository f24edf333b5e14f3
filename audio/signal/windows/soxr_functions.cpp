// SPDX-License-Identifier: GPL-2.0-or-later
// On Windows libsoxr is linked into the executable, which must not need
// DLLs beside the system's: the table points at the linked functions, and
// there is nothing to load.

#include "audio/signal/soxr_functions.h"

namespace audio {

const SoxrFunctions& Soxr() {
  static constexpr SoxrFunctions kFunctions{
      &::soxr_io_spec, &::soxr_quality_spec, &::soxr_create,  &::soxr_process,
      &::soxr_clear,   &::soxr_delete,       &::soxr_version,
  };
  return kFunctions;
}

}  // namespace audio
