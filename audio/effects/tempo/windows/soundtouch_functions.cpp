// SPDX-License-Identifier: GPL-2.0-or-later
// The Windows executable links every library it uses and needs no DLL
// beside the system's; SoundTouch is not among the libraries it is built
// with yet, so a tempo fails with a line that says so, and every other path
// plays as on Linux.

#include "audio/effects/tempo/soundtouch_functions.h"

#include <stdexcept>

namespace audio {

const SoundTouchFunctions& SoundTouch() {
  throw std::runtime_error("--tempo is not available on Windows yet");
}

}  // namespace audio
