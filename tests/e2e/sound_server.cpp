// SPDX-License-Identifier: GPL-2.0-or-later
#include "sound_server.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace e2e {

using sound_server_script::Quoted;
using sound_server_script::RunCommand;

// Both variables are overwritten, then the script is asked for the server's status; the result of
// that command is the answer.
bool UseSoundServer() {
  const std::string directory = VESKAR_SOUND_SERVER_DIR;
  setenv("PULSE_SERVER", ("unix:" + directory + "/native").c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", (directory + "/client.conf").c_str(), 1);
  return RunCommand(sound_server_script::Command("status " + Quoted(directory)));
}

// create_directories does nothing when the directory exists; the file itself is not created, and
// the same name always gives the same path.
std::string ScratchPath(const std::string& name) {
  const std::filesystem::path directory =
      std::filesystem::path(VESKAR_SOUND_SERVER_DIR) / "scratch";
  std::filesystem::create_directories(directory);
  return (directory / name).string();
}

MeasuringStream::MeasuringStream(std::shared_ptr<audio::output::PcmStream> stream)
    : stream_(std::move(stream)) {}

HearingTimes MeasuringStream::Times() const {
  const std::lock_guard lock(mutex_);
  return times_;
}

// Only positive results are counted; errors and zero pass through uncounted, and the lock is taken
// only after the wrapped write returns.
snd_pcm_sframes_t MeasuringStream::Write(const std::int16_t* samples, snd_pcm_uframes_t frames) {
  const snd_pcm_sframes_t written = stream_->Write(samples, frames);
  if (written <= 0) return written;
  const std::lock_guard lock(mutex_);
  times_.framesWritten += static_cast<unsigned long>(written);
  return written;
}

// A Prepare before any frame was written is the first setup; any later one counts as a recovery.
int MeasuringStream::Prepare() {
  {
    const std::lock_guard lock(mutex_);
    if (times_.framesWritten > 0) ++times_.recoveries;
  }
  return stream_->Prepare();
}

// The lock is released around the wrapped Drain, so Times() from another thread does not wait for
// it; each drain overwrites both times, so the last drain's remain.
int MeasuringStream::Drain() {
  {
    const std::lock_guard lock(mutex_);
    times_.drainStarted = Clock::now();
  }
  const int result = stream_->Drain();
  const std::lock_guard lock(mutex_);
  times_.drainEnded = Clock::now();
  return result;
}

// For example, points 1.5 ms apart give 1.5; the result is negative when `to` comes before `from`.
double Milliseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace e2e
