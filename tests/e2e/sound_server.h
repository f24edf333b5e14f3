// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/output/alsa/alsa_pcm.h"
#include "sound_server_script.h"

namespace e2e {

/// Points ALSA's "default" at the private sound server of the test run
/// (scripts/sound-server, started by the sound_server fixture). Returns
/// false when that server does not answer.
bool UseSoundServer();

/// The path of a new file in the test run's scratch directory.
std::string ScratchPath(const std::string& name);

/// A recording of the test run's server's sink into a WAV file, from
/// construction until Stop (or destruction).
class Recording : public sound_server_script::Recording {
 public:
  /// Throws std::runtime_error when the recorder does not start.
  explicit Recording(std::string path)
      : sound_server_script::Recording(VESKAR_SOUND_SERVER_DIR, std::move(path)) {}
};

using Clock = std::chrono::steady_clock;

/// When a stream's drain began and ended, and how often it recovered.
struct HearingTimes {
  std::optional<Clock::time_point> drainStarted;
  std::optional<Clock::time_point> drainEnded;
  unsigned long framesWritten = 0;
  /// Prepare calls after the first: recoveries from underruns.
  int recoveries = 0;
};

/// A stream that passes every call on to another and notes HearingTimes.
class MeasuringStream final : public audio::output::PcmStream {
 public:
  explicit MeasuringStream(std::shared_ptr<audio::output::PcmStream> stream);

  HearingTimes Times() const;

  const std::string& Name() const override { return stream_->Name(); }
  snd_pcm_uframes_t PeriodFrames() const override { return stream_->PeriodFrames(); }
  snd_pcm_uframes_t BufferFrames() const override { return stream_->BufferFrames(); }
  snd_pcm_sframes_t Write(const std::int16_t* samples, snd_pcm_uframes_t frames) override;
  int Prepare() override;
  int Resume() override { return stream_->Resume(); }
  int WaitForRoom(int wakeDescriptor) override { return stream_->WaitForRoom(wakeDescriptor); }
  int Drain() override;
  int Drop() override { return stream_->Drop(); }
  int Delay(snd_pcm_sframes_t& frames) override { return stream_->Delay(frames); }

 private:
  std::shared_ptr<audio::output::PcmStream> stream_;
  mutable std::mutex mutex_;
  HearingTimes times_;
};

/// Milliseconds from `from` to `to`.
double Milliseconds(Clock::time_point from, Clock::time_point to);

}  // namespace e2e
