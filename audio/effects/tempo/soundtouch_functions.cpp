// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/tempo/soundtouch_functions.h"

#include "audio/access/shared_library.h"

namespace audio {
namespace {

SoundTouchLibrary LoadSoundTouch(const SharedLibrary& library) {
  using Library = SoundTouchLibrary;
  return {
      library.Get<decltype(Library::createInstance)>("soundtouch_createInstance"),
      library.Get<decltype(Library::destroyInstance)>("soundtouch_destroyInstance"),
      library.Get<decltype(Library::setTempo)>("soundtouch_setTempo"),
      library.Get<decltype(Library::setChannels)>("soundtouch_setChannels"),
      library.Get<decltype(Library::setSampleRate)>("soundtouch_setSampleRate"),
      library.Get<decltype(Library::putSamples)>("soundtouch_putSamples"),
      library.Get<decltype(Library::receiveSamples)>("soundtouch_receiveSamples"),
      library.Get<decltype(Library::flush)>("soundtouch_flush"),
      library.Get<decltype(Library::getVersionString)>("soundtouch_getVersionString"),
  };
}

}  // namespace

const SoundTouchLibrary& SoundTouch() {
  static const SharedLibrary library("libSoundTouchDll.so.1");
  static const SoundTouchLibrary functions = LoadSoundTouch(library);
  return functions;
}

}  // namespace audio
