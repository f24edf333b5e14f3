// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/output/alsa/alsa_pcm.h"

/// An output stream that keeps what is written to it and gives the results
/// a test scripts. Thread-safe: a channel writes from its own thread.
class FakeStream final : public audio::output::PcmStream {
 public:
  /// Results of the next Write calls, in order: a negative errno, or the
  /// most frames that call takes. Once used up, every call takes all.
  std::deque<snd_pcm_sframes_t> writeResults;
  std::deque<int> resumeResults;
  std::deque<int> drainResults;
  /// Once this many frames are written, writes find no room (-EAGAIN) and a
  /// wait for room lasts until the writer's wake descriptor is raised (a
  /// full buffer, or a stuck device); a writer that waits without a wake
  /// descriptor finds room from then on, as a device makes it by playing.
  std::optional<std::size_t> fullAfterFrames;
  /// The next this many waits for room time out (-ETIMEDOUT), each after
  /// 100 ms: a device that asks for nothing for a while.
  int roomTimeouts = 0;

  const std::string& Name() const override { return name_; }
  snd_pcm_uframes_t PeriodFrames() const override { return 441; }
  snd_pcm_uframes_t BufferFrames() const override { return 1764; }

  snd_pcm_sframes_t Write(const std::int16_t* samples, snd_pcm_uframes_t frames) override {
    const std::lock_guard lock(mutex_);
    ++writes_;
    if (fullAfterFrames && samples_.size() / 2 >= *fullAfterFrames && !roomMade_) return -EAGAIN;
    snd_pcm_sframes_t result = static_cast<snd_pcm_sframes_t>(frames);
    if (!writeResults.empty()) {
      result = std::min(writeResults.front(), result);
      writeResults.pop_front();
    }
    if (result > 0) samples_.insert(samples_.end(), samples, samples + 2 * result);
    written_.notify_all();
    return result;
  }
  int Prepare() override { return Count(prepares_, 0); }
  int Resume() override {
    const std::lock_guard lock(mutex_);
    ++resumes_;
    return Next(resumeResults);
  }
  int WaitForRoom(int wakeDescriptor) override {
    {
      std::unique_lock lock(mutex_);
      if (roomTimeouts > 0) {
        --roomTimeouts;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return -ETIMEDOUT;
      }
    }
    if (wakeDescriptor < 0) {
      const std::lock_guard lock(mutex_);
      roomMade_ = true;
      return 1;
    }
    {
      const std::lock_guard lock(mutex_);
      writerBlocked_ = true;
    }
    written_.notify_all();
    pollfd descriptor{wakeDescriptor, POLLIN, 0};
    return poll(&descriptor, 1, 10'000) > 0 ? 0 : -EIO;
  }
  int Drain() override {
    const std::lock_guard lock(mutex_);
    ++drains_;
    return Next(drainResults);
  }
  int Drop() override { return Count(drops_, 0); }
  int Delay(snd_pcm_sframes_t& frames) override {
    frames = 0;
    return 0;
  }

  /// The samples written so far, 2 a frame.
  std::vector<std::int16_t> Samples() const {
    const std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t Frames() const {
    const std::lock_guard lock(mutex_);
    return samples_.size() / 2;
  }
  /// Waits (up to 5 s) until at least `frames` frames have been written.
  bool WaitForFrames(std::size_t frames) const {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, std::chrono::seconds(5),
                             [&] { return samples_.size() / 2 >= frames; });
  }
  /// Waits (up to 5 s) until a writer waits for room that only its wake
  /// descriptor can end (see fullAfterFrames).
  bool WaitForBlockedWriter() const {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, std::chrono::seconds(5), [&] { return writerBlocked_; });
  }
  int Prepares() const { return Read(prepares_); }
  int Resumes() const { return Read(resumes_); }
  int Drains() const { return Read(drains_); }
  int Drops() const { return Read(drops_); }

 private:
  static int Next(std::deque<int>& results) {
    if (results.empty()) return 0;
    const int result = results.front();
    results.pop_front();
    return result;
  }
  int Count(int& counter, int result) {
    const std::lock_guard lock(mutex_);
    ++counter;
    return result;
  }
  int Read(const int& counter) const {
    const std::lock_guard lock(mutex_);
    return counter;
  }

  const std::string name_ = "fake";
  mutable std::mutex mutex_;
  mutable std::condition_variable written_;
  std::vector<std::int16_t> samples_;
  bool roomMade_ = false;
  bool writerBlocked_ = false;
  int writes_ = 0;
  int prepares_ = 0;
  int resumes_ = 0;
  int drains_ = 0;
  int drops_ = 0;
};
