// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/tempo/soundtouch_functions.h"

#include "audio/access/shared_library.h"

namespace audio {
namespace {

// Aggregate initialization fills fields in declaration order, so this list must follow
// SoundTouchFunctions field for field. decltype on each field takes the pointer type from the
// struct's own declaration.
SoundTouchFunctions LoadSoundTouch(const SharedLibrary& library) {
  using Functions = SoundTouchFunctions;
  return {
      library.Get<decltype(Functions::createInstance)>("soundtouch_createInstance"),
      library.Get<decltype(Functions::destroyInstance)>("soundtouch_destroyInstance"),
      library.Get<decltype(Functions::setTempo)>("soundtouch_setTempo"),
      library.Get<decltype(Functions::setChannels)>("soundtouch_setChannels"),
      library.Get<decltype(Functions::setSampleRate)>("soundtouch_setSampleRate"),
      library.Get<decltype(Functions::putSamples)>("soundtouch_putSamples"),
      library.Get<decltype(Functions::receiveSamples)>("soundtouch_receiveSamples"),
      library.Get<decltype(Functions::flush)>("soundtouch_flush"),
      library.Get<decltype(Functions::getVersionString)>("soundtouch_getVersionString"),
  };
}

}  // namespace

const SoundTouchFunctions& SoundTouch() {
  // Function-local statics are initialized once, even when several threads call at the same time.
  // If loading throws, nothing is stored and the next call tries again.
  static const SharedLibrary library("libSoundTouchDll.so.1");
  // The table is built after the library it points into and is destroyed before it.
  static const SoundTouchFunctions functions = LoadSoundTouch(library);
  return functions;
}

}  // namespace audio
