// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <ebur128.h>

namespace audio {

/// The functions of libebur128 the loudness meter uses, loaded on first use.
struct Ebur128Functions {
  decltype(&::ebur128_init) init;
  decltype(&::ebur128_destroy) destroy;
  decltype(&::ebur128_add_frames_float) add_frames_float;
  decltype(&::ebur128_loudness_global) loudness_global;
  decltype(&::ebur128_true_peak) true_peak;
};

/// libebur128, loaded the first time it is asked for (thread-safe). Throws
/// std::runtime_error when it cannot be loaded.
const Ebur128Functions& Ebur128();

}  // namespace audio
