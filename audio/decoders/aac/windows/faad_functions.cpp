// SPDX-License-Identifier: GPL-2.0-or-later
// On Windows libfaad2 is linked into the executable, which must not need
// DLLs beside the system's: the table points at the linked functions, and
// there is nothing to load.

#include "audio/decoders/aac/faad_functions.h"

namespace audio {

const FaadFunctions& Faad() {
  static constexpr FaadFunctions kFunctions{
      &::NeAACDecOpen,
      &::NeAACDecGetCurrentConfiguration,
      &::NeAACDecSetConfiguration,
      &::NeAACDecInit2,
      &::NeAACDecDecode,
      &::NeAACDecClose,
      &::NeAACDecGetErrorMessage,
  };
  return kFunctions;
}

}  // namespace audio
