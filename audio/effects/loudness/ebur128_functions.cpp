// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/loudness/ebur128_functions.h"

#include "audio/access/shared_library.h"

namespace audio {
namespace {

// Looks up each of libebur128's five functions by name, in the order of Ebur128Functions' members,
// in the library that is already loaded.
Ebur128Functions LoadEbur128(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::ebur128_init)>("ebur128_init"),
      library.Get<decltype(&::ebur128_destroy)>("ebur128_destroy"),
      library.Get<decltype(&::ebur128_add_frames_float)>("ebur128_add_frames_float"),
      library.Get<decltype(&::ebur128_loudness_global)>("ebur128_loudness_global"),
      library.Get<decltype(&::ebur128_true_peak)>("ebur128_true_peak"),
  };
}

}  // namespace

// Both statics are set up once, on the first call, and the language makes that thread-safe. The
// library is declared first, so it is destroyed after the table that points into it. A call whose
// loading throws leaves them unset, so the next call tries again.
const Ebur128Functions& Ebur128() {
  static const SharedLibrary library("libebur128.so.1");
  static const Ebur128Functions functions = LoadEbur128(library);
  return functions;
}

}  // namespace audio
