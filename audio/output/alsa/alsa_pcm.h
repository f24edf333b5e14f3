// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "audio/output/alsa/alsa_setup.h"

namespace audio::output {

/// The calls of an ALSA playback stream that a channel makes, with ALSA's
/// results (0 or a count on success, a negative errno on failure). Frames
/// are interleaved stereo signed 16-bit samples at 44,100 Hz.
class PcmStream {
 public:
  virtual ~PcmStream() = default;

  /// The device's name, for messages.
  virtual const std::string& Name() const = 0;

  /// Frames per period: the size in which the stream is best written.
  virtual snd_pcm_uframes_t PeriodFrames() const = 0;
  /// Frames the stream buffers: what lies between a write and its sound.
  virtual snd_pcm_uframes_t BufferFrames() const = 0;
  /// Whether the stream goes to PipeWire through its plugin (see
  /// IsPipeWirePlugin), which ends a drain before the last frames are heard.
  virtual bool ToServer() const { return false; }

  /// snd_pcm_writei: writes up to `frames` frames of `samples`; -EAGAIN when
  /// the stream has no room.
  virtual snd_pcm_sframes_t Write(const std::int16_t* samples, snd_pcm_uframes_t frames) = 0;
  /// snd_pcm_prepare: makes the stream writable again after an underrun.
  virtual int Prepare() = 0;
  /// snd_pcm_resume: -EAGAIN while the device still wakes up.
  virtual int Resume() = 0;
  /// Waits until a period can be written (1) or `wakeDescriptor` becomes
  /// readable (0); -ETIMEDOUT when the device stays full for a second. A negative
  /// `wakeDescriptor` is not watched. An error state of the stream counts
  /// as room: the next Write reports it.
  virtual int WaitForRoom(int wakeDescriptor) = 0;
  /// snd_pcm_drain, blocking: returns once every frame written has been heard.
  virtual int Drain() = 0;
  /// snd_pcm_drop: stops at once, discarding what is buffered.
  virtual int Drop() = 0;
  /// snd_pcm_delay: sets `frames` to the frames written and not yet heard;
  /// -EPIPE after an underrun (nothing is left to hear).
  virtual int Delay(snd_pcm_sframes_t& frames) = 0;
};

/// Closes a PCM handle.
struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const noexcept;
};
using PcmPointer = std::unique_ptr<snd_pcm_t, PcmCloser>;

/// An ALSA playback PCM opened in non-blocking mode and set up for the audio library's
/// output format: interleaved S16_LE, 2 channels, exactly 44,100 Hz, a buffer
/// of about 36 ms in periods of about 12 ms, 200 ms in periods of 50 ms for
/// PipeWire's plugin (see alsa_setup.h).
class AlsaPcm final : public PcmStream {
 public:
  /// Opens and sets up PCM `name` (for instance "default"). Throws
  /// std::system_error "<what failed>: <snd_strerror>".
  explicit AlsaPcm(const std::string& name);

  const std::string& Name() const override { return name_; }

  snd_pcm_uframes_t PeriodFrames() const override { return geometry_.periodFrames; }
  snd_pcm_uframes_t BufferFrames() const override { return geometry_.bufferFrames; }
  bool ToServer() const override { return toServer_; }
  snd_pcm_sframes_t Write(const std::int16_t* samples, snd_pcm_uframes_t frames) override;
  int Prepare() override;
  int Resume() override;
  int WaitForRoom(int wakeDescriptor) override;
  int Drain() override;
  int Drop() override;
  int Delay(snd_pcm_sframes_t& frames) override;

 private:
  std::string name_;
  PcmPointer pcm_;
  PcmGeometry geometry_;
  bool toServer_ = false;
};

}  // namespace audio::output
