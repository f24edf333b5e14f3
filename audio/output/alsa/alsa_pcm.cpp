// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/alsa/alsa_pcm.h"

#include <poll.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/output/alsa/alsa_error.h"
#include "audio/output/alsa/alsa_functions.h"
#include "audio/output/real_time.h"

namespace audio::output {
namespace {

// Longer than any buffer a device is given; a device that takes nothing for
// this long is gone.
constexpr int kRoomTimeoutMilliseconds = 1000;

PcmPointer OpenPlayback(const std::string& name) {
  snd_pcm_t* pcm = nullptr;
  // Non-blocking: a busy hardware device fails at once instead of waiting,
  // and writes are tried before any wait (see WriteFrames).
  const int result = Alsa().pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (result < 0) throw std::system_error(-result, AlsaCategory());
  return PcmPointer(pcm);
}

// The threads a plugin starts while the PCM opens (PulseAudio's client
// thread, which carries every write to the server) inherit the opener's
// scheduling; opening from a thread of real-time priority makes them as
// punctual as the queue's writer without touching the caller's thread.
PcmPointer OpenPlaybackInRealTime(const std::string& name) {
  PcmPointer pcm;
  std::exception_ptr failure;
  std::thread opener([&] {
    RaiseToRealTimePriority();
    try {
      pcm = OpenPlayback(name);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  opener.join();
  if (failure) std::rethrow_exception(failure);
  return pcm;
}

}  // namespace

void PcmCloser::operator()(snd_pcm_t* pcm) const noexcept { Alsa().pcm_close(pcm); }

AlsaPcm::AlsaPcm(const std::string& name) : name_(name) {
  pcm_ = OpenPlaybackInRealTime(name);
  geometry_ = SetUpPcm(pcm_.get());
  toServer_ = IsPipeWirePlugin(pcm_.get());
}

snd_pcm_sframes_t AlsaPcm::Write(const std::int16_t* samples, snd_pcm_uframes_t frames) {
  return Alsa().pcm_writei(pcm_.get(), samples, frames);
}

int AlsaPcm::Prepare() { return Alsa().pcm_prepare(pcm_.get()); }
int AlsaPcm::Resume() { return Alsa().pcm_resume(pcm_.get()); }
int AlsaPcm::WaitForRoom(int wakeDescriptor) {
  const int count = Alsa().pcm_poll_descriptors_count(pcm_.get());
  if (count < 0) return count;
  const auto pcmDescriptors = static_cast<unsigned>(count);
  std::vector<pollfd> descriptors(pcmDescriptors + 1U);
  const int filled = Alsa().pcm_poll_descriptors(pcm_.get(), descriptors.data(), pcmDescriptors);
  if (filled < 0) return filled;
  descriptors[pcmDescriptors] = pollfd{wakeDescriptor, POLLIN, 0};
  for (;;) {
    const int ready = poll(descriptors.data(), descriptors.size(), kRoomTimeoutMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -errno;
    if (ready == 0) return -ETIMEDOUT;
    if ((descriptors[pcmDescriptors].revents & POLLIN) != 0) return 0;
    unsigned short events = 0;
    const int result = Alsa().pcm_poll_descriptors_revents(pcm_.get(), descriptors.data(),
                                                           pcmDescriptors, &events);
    if (result < 0) return result;
    if ((events & (POLLOUT | POLLERR)) != 0) return 1;
  }
}
// A non-blocking drain returns at once; this one waits, and leaves the
// stream non-blocking for writes that follow.
int AlsaPcm::Drain() {
  if (const int blocking = Alsa().pcm_nonblock(pcm_.get(), 0); blocking < 0) return blocking;
  const int result = Alsa().pcm_drain(pcm_.get());
  Alsa().pcm_nonblock(pcm_.get(), 1);
  return result;
}
int AlsaPcm::Drop() { return Alsa().pcm_drop(pcm_.get()); }
int AlsaPcm::Delay(snd_pcm_sframes_t& frames) { return Alsa().pcm_delay(pcm_.get(), &frames); }

}  // namespace audio::output
