// SPDX-License-Identifier: GPL-2.0-or-later
// On Windows libebur128 is linked into the executable, which must not need
// DLLs beside the system's: the table points at the linked functions, and
// there is nothing to load.

#include "audio/effects/loudness/ebur128_functions.h"

namespace audio {

const Ebur128Functions& Ebur128() {
  static constexpr Ebur128Functions kFunctions{
      &::ebur128_init,
      &::ebur128_destroy,
      &::ebur128_add_frames_float,
      &::ebur128_loudness_global,
      &::ebur128_true_peak,
  };
  return kFunctions;
}

}  // namespace audio
