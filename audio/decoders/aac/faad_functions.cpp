// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/aac/faad_functions.h"

#include "audio/access/shared_library.h"

namespace audio {
namespace {

// Each pointer is looked up by its symbol name, in the field order of FaadFunctions, which the
// brace list must follow.
FaadFunctions LoadFaad(const SharedLibrary& library) {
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

// The library is constructed first, so it outlives the pointers taken from it. Static
// initialization runs once even with concurrent callers, and it is tried again at the next call if
// it throws.
const FaadFunctions& Faad() {
  static const SharedLibrary library("libfaad.so.2");
  static const FaadFunctions functions = LoadFaad(library);
  return functions;
}

}  // namespace audio
