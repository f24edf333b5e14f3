// SPDX-License-Identifier: GPL-2.0-or-later
// On Windows SoundTouch is linked into the executable, which must not need
// DLLs beside the system's. Its C interface is a DLL's own wrapper, not part
// of the static library: the table's functions are the same thin calls on
// the class, and there is nothing to load.

#include "audio/effects/tempo/soundtouch_functions.h"

#include <SoundTouch.h>

namespace audio {
namespace {

soundtouch::SoundTouch& Instance(SoundTouchFunctions::Handle handle) {
  return *static_cast<soundtouch::SoundTouch*>(handle);
}

}  // namespace

const SoundTouchFunctions& SoundTouch() {
  using Handle = SoundTouchFunctions::Handle;
  static constexpr SoundTouchFunctions kFunctions{
      []() -> Handle { return new soundtouch::SoundTouch; },
      [](Handle handle) { delete &Instance(handle); },
      [](Handle handle, float tempo) { Instance(handle).setTempo(tempo); },
      [](Handle handle, unsigned channels) { Instance(handle).setChannels(channels); },
      [](Handle handle, unsigned rate) { Instance(handle).setSampleRate(rate); },
      [](Handle handle, const float* samples, unsigned frames) {
        Instance(handle).putSamples(samples, frames);
      },
      [](Handle handle, float* samples, unsigned frames) {
        return Instance(handle).receiveSamples(samples, frames);
      },
      [](Handle handle) { Instance(handle).flush(); },
      []() { return soundtouch::SoundTouch::getVersionString(); },
  };
  return kFunctions;
}

}  // namespace audio
