// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output/alsa/alsa_pcm.h"
#include "audio/output/output.h"

namespace audio::output {

/// An output on an ALSA playback stream. ALSA cannot take written frames
/// back, so a device's buffer is short (see alsa_setup.h): a fade-out after
/// an interruption is heard within the buffer's time (36 ms; 200 ms through
/// PipeWire's plugin, whose server's quantum may be as long).
class AlsaOutput final : public Output {
 public:
  /// Plays through `stream`, named "alsa:<stream's name>".
  explicit AlsaOutput(std::shared_ptr<PcmStream> stream);

  const std::string& Name() const override { return name_; }
  std::size_t BufferFrames() const override { return stream_->BufferFrames(); }
  std::size_t BlockFrames() const override { return stream_->PeriodFrames(); }
  std::size_t Write(std::span<const std::int16_t> samples,
                    const Interruption* interruption) override;
  /// Waits for the few milliseconds of the buffer even when interrupted.
  bool Drain(const Interruption* interruption) override;
  std::uint64_t FramesWritten() const override { return framesWritten_; }
  /// From snd_pcm_delay; a drained or underrun stream has been heard in
  /// full; where the delay is not known, the whole buffer counts as ahead.
  std::uint64_t FramesHeard() override;
  std::uint64_t TakeBack() override { return framesWritten_; }
  void Drop() noexcept override;
  void SetMediaName(const std::string& /*name*/) override {}

 private:
  std::shared_ptr<PcmStream> stream_;
  std::string name_;
  std::uint64_t framesWritten_ = 0;
  bool prepared_ = false;
};

/// The ALSA playback PCM `pcm` ("default", "dmix", "hw:0,0", ...). Throws
/// std::system_error when it cannot be opened or set up.
std::unique_ptr<Output> OpenAlsaOutput(const std::string& pcm);

/// ALSA's PCM hints for playback ("alsa:NAME").
std::vector<DeviceEntry> ListAlsaDevices();

}  // namespace audio::output
