// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "audio/effects/tempo/stretcher.h"

namespace audio {

/// SoundTouch's time-stretcher (WSOLA) at the output rate, stereo, pitch
/// kept. Its output begins with the first input frame (it leaves out the
/// overlap before it by itself), so there is no start delay to drop.
class SoundTouchStretcher final : public Stretcher {
 public:
  /// Plays `tempo` times as fast. Throws std::runtime_error when the
  /// library cannot be loaded ("cannot load libSoundTouchDll.so.1: ...").
  explicit SoundTouchStretcher(double tempo);
  ~SoundTouchStretcher() override;
  SoundTouchStretcher(const SoundTouchStretcher&) = delete;
  SoundTouchStretcher& operator=(const SoundTouchStretcher&) = delete;

  std::size_t StartDelay() const override { return 0; }
  void Put(std::span<const float> samples) override;
  std::size_t Receive(std::span<float> samples) override;
  void Flush() override;

 private:
  void* handle_;
};

}  // namespace audio
