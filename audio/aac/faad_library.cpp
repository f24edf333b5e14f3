// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/aac/faad_library.h"

#include "audio/shared_library.h"

namespace audio {
namespace {

// The initializers are matched to FaadLibrary's fields by position, so their order must follow its
// declaration; each symbol is looked up under its name with the type of the header's declaration.
FaadLibrary LoadFaad(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::NeAACDecOpen)>("NeAACDecOpen"),
      library.Get<decltype(&::NeAACDecGetCurrentConfiguration)>("NeAACDecGetCurrentConfiguration"),
      library.Get<decltype(&::NeAACDecSetConfiguration)>("NeAACDecSetConfiguration"),
      library.Get<decltype(&::NeAACDecInit2)>("NeAACDecInit2"),
      library.Get<decltype(&::NeAACDecDecode)>("NeAACDecDecode"),
      library.Get<decltype(&::NeAACDecClose)>("NeAACDecClose"),
      library.Get<decltype(&::NeAACDecGetErrorMessage)>("NeAACDecGetErrorMessage"),
  };
}

}  // namespace

const FaadLibrary& Faad() {
  // Loaded on the first call only; the library is built before the functions and so destroyed
  // after them, and an initialization that throws is tried again on the next call.
  static const SharedLibrary library("libfaad.so.2");
  static const FaadLibrary functions = LoadFaad(library);
  return functions;
}

}  // namespace audio
