// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/alsa/alsa_write.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/format/output_format.h"
#include "audio/output/alsa/alsa_error.h"
#include "audio/output/output.h"

namespace audio::output {
namespace {

// A stream that fails this often in a row without taking a frame is broken,
// not merely late.
constexpr int kMaximumRecoveries = 8;
constexpr auto kResumeRetryInterval = std::chrono::milliseconds(10);
constexpr int kMaximumResumeRetries = 100;

[[noreturn]] void Fail(long result) {
  throw std::system_error(static_cast<int>(-result), AlsaCategory());
}

// As aplay does: wait for the device to wake up, and start it afresh when
// it cannot resume where it stopped.
void RecoverFromSuspend(PcmStream& stream) {
  int result = stream.Resume();
  for (int retry = 0; result == -EAGAIN && retry < kMaximumResumeRetries; ++retry) {
    std::this_thread::sleep_for(kResumeRetryInterval);
    result = stream.Resume();
  }
  if (result < 0 && stream.Prepare() < 0) Fail(result);
}

// Returns normally when the stream may be written again.
void Recover(PcmStream& stream, long result) {
  switch (result) {
    case -EAGAIN:
      return;
    case -EPIPE:
      if (const int prepared = stream.Prepare(); prepared < 0) Fail(prepared);
      return;
    case -ESTRPIPE:
      RecoverFromSuspend(stream);
      return;
    default:
      Fail(result);
  }
}

// Returns false when the wake descriptor was raised instead. The stream's
// pointer is its clock: a stream that makes no room for kClockStallTimeout
// has stalled, one that takes frames in bursts a second apart has not. (Its
// delay is no clock: plugins interpolate it while their server hangs.)
bool WaitForRoom(PcmStream& stream, int wakeDescriptor) {
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    const int room = stream.WaitForRoom(wakeDescriptor);
    if (room == -ETIMEDOUT) {
      if (std::chrono::steady_clock::now() - began >= kClockStallTimeout) throw OutputStalled();
      continue;
    }
    if (room < 0) Fail(room);
    return room != 0;
  }
}

}  // namespace

std::size_t WriteFrames(PcmStream& stream, std::span<const std::int16_t> samples,
                        const Interruption* interruption) {
  const int wakeDescriptor = interruption != nullptr ? interruption->Descriptor() : -1;
  std::size_t total = 0;
  int failures = 0;
  while (!samples.empty()) {
    const snd_pcm_sframes_t written =
        stream.Write(samples.data(), samples.size() / kOutputChannels);
    if (written > 0) {
      const auto frames = static_cast<std::size_t>(written);
      samples = samples.subspan(frames * kOutputChannels);
      total += frames;
      failures = 0;
      continue;
    }
    if (written == -EAGAIN) {
      if (!WaitForRoom(stream, wakeDescriptor)) break;
      continue;
    }
    if (++failures > kMaximumRecoveries) Fail(written < 0 ? written : -EIO);
    Recover(stream, written < 0 ? written : -EAGAIN);
  }
  return total;
}

// pipewire-alsa ends a drain without the last part of a quantum, which it
// never plays (a graph forced to 4096 frames lost up to 93 ms), and so does
// aplay: silence fills that quantum instead, and the stream's delay, which
// counts the server's own, says when the last frame is heard.
void PlayOutWithSilence(PcmStream& stream) {
  const std::vector<std::int16_t> silence(kOutputChannels * stream.BufferFrames());
  const std::size_t padding = WriteFrames(stream, silence);
  snd_pcm_sframes_t delay = 0;
  if (const int result = stream.Delay(delay); result < 0) {
    // After an underrun nothing is left to hear.
    if (result != -EPIPE) Fail(result);
    delay = 0;
  }
  const auto unheard = delay - static_cast<snd_pcm_sframes_t>(padding);
  if (unheard > 0) {
    std::this_thread::sleep_for(
        std::chrono::duration<double>(static_cast<double>(unheard) / kOutputRate));
  }
  if (const int dropped = stream.Drop(); dropped < 0) Fail(dropped);
}

void DrainFrames(PcmStream& stream) {
  for (int failures = 0;; ++failures) {
    const int result = stream.Drain();
    if (result >= 0) return;
    // An underrun has played everything there was.
    if (result == -EPIPE) return;
    if (result != -ESTRPIPE || failures >= kMaximumRecoveries) Fail(result);
    RecoverFromSuspend(stream);
  }
}

}  // namespace audio::output
