// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/tempo/sound_touch_stretcher.h"

#include <stdexcept>

#include "audio/effects/tempo/soundtouch_functions.h"
#include "audio/format/output_format.h"

namespace audio {

// SoundTouch() loads the library on first use and may throw before any handle exists. A null
// handle throws as well, so a constructed object always holds a live instance. Rate, channels and
// tempo are set before any Put; the tempo is narrowed to float.
SoundTouchStretcher::SoundTouchStretcher(double tempo) : handle_(SoundTouch().createInstance()) {
  if (handle_ == nullptr) throw std::runtime_error("cannot set up the time-stretcher");
  const SoundTouchFunctions& library = SoundTouch();
  library.setSampleRate(handle_, kOutputRate);
  library.setChannels(handle_, kOutputChannels);
  library.setTempo(handle_, static_cast<float>(tempo));
}

// The class cannot be copied, so each handle is destroyed exactly once.
SoundTouchStretcher::~SoundTouchStretcher() { SoundTouch().destroyInstance(handle_); }

// The library counts frames, not floats: 2048 floats pass as 1024 frames.
void SoundTouchStretcher::Put(std::span<const float> samples) {
  SoundTouch().putSamples(handle_, samples.data(),
                          static_cast<unsigned>(samples.size() / kOutputChannels));
}

// The return value is already in frames, as Stretcher::Receive promises.
std::size_t SoundTouchStretcher::Receive(std::span<float> samples) {
  return SoundTouch().receiveSamples(handle_, samples.data(),
                                     static_cast<unsigned>(samples.size() / kOutputChannels));
}

void SoundTouchStretcher::Flush() { SoundTouch().flush(handle_); }

}  // namespace audio
