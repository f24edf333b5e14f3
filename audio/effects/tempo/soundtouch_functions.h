// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

namespace audio {

/// The C interface of SoundTouch (libSoundTouchDll.so.1; Debian ships the
/// library without its header, so the declarations are spelt out here as
/// the library defines them). Samples are 32-bit floats, interleaved.
struct SoundTouchFunctions {
  using Handle = void*;
  Handle (*createInstance)();
  void (*destroyInstance)(Handle);
  void (*setTempo)(Handle, float tempo);
  void (*setChannels)(Handle, unsigned channels);
  void (*setSampleRate)(Handle, unsigned rate);
  void (*putSamples)(Handle, const float* samples, unsigned frames);
  unsigned (*receiveSamples)(Handle, float* samples, unsigned frames);
  void (*flush)(Handle);
  const char* (*getVersionString)();
};

/// SoundTouch, loaded the first time it is asked for (thread-safe). Throws
/// std::runtime_error "cannot load libSoundTouchDll.so.1: REASON" when it
/// cannot be loaded.
const SoundTouchFunctions& SoundTouch();

}  // namespace audio
