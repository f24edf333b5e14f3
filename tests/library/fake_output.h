// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/output/output.h"

/// An output with a deep buffer that keeps what is written to it and can
/// take the last frames back, as a sound server can. Thread-safe.
class FakeOutput final : public audio::output::Output {
 public:
  /// Once this many frames are written, an interruptible Write or Drain
  /// waits until the interruption is raised.
  std::optional<std::size_t> fullAfterFrames;
  /// How many of the last frames written TakeBack takes back: not heard yet.
  std::size_t unheardFrames = 0;
  /// How long an interruptible Drain plays out before it returns true (at
  /// once by default), unless the interruption comes first.
  std::chrono::milliseconds drainTakes{0};

  const std::string& Name() const override { return name_; }
  std::size_t BufferFrames() const override { return 4410; }
  std::size_t BlockFrames() const override { return 441; }

  std::size_t Write(std::span<const std::int16_t> samples,
                    const audio::output::Interruption* interruption) override {
    std::size_t frames = samples.size() / 2;
    if (interruption != nullptr && fullAfterFrames) {
      const std::size_t room = *fullAfterFrames - std::min(*fullAfterFrames, FramesWritten());
      if (room < frames) {
        frames = room;
        Append(samples.first(2 * frames));
        WaitFor(*interruption);
        return frames;
      }
    }
    Append(samples);
    return frames;
  }
  bool Drain(const audio::output::Interruption* interruption) override {
    const std::lock_guard lock(mutex_);
    ++drains_;
    if (interruption != nullptr && drainTakes.count() > 0) {
      mutex_.unlock();
      const bool interrupted = WaitFor(*interruption, drainTakes);
      mutex_.lock();
      return !interrupted;
    }
    if (interruption == nullptr || !fullAfterFrames) return true;
    mutex_.unlock();
    WaitFor(*interruption);
    mutex_.lock();
    return false;
  }
  std::uint64_t FramesWritten() const override {
    const std::lock_guard lock(mutex_);
    return samples_.size() / 2;
  }
  /// All but the frames TakeBack would take back.
  std::uint64_t FramesHeard() override {
    const std::lock_guard lock(mutex_);
    return samples_.size() / 2 - std::min(unheardFrames, samples_.size() / 2);
  }
  std::uint64_t TakeBack() override {
    const std::lock_guard lock(mutex_);
    samples_.resize(samples_.size() - 2 * std::min(unheardFrames, samples_.size() / 2));
    return samples_.size() / 2;
  }
  void Drop() noexcept override {}
  void SetMediaName(const std::string& name) override {
    const std::lock_guard lock(mutex_);
    mediaNames_.push_back({name, samples_.size() / 2});
  }

  std::vector<std::int16_t> Samples() const {
    const std::lock_guard lock(mutex_);
    return samples_;
  }
  /// Each name SetMediaName was given, with the frames written by then.
  std::vector<std::pair<std::string, std::uint64_t>> MediaNames() const {
    const std::lock_guard lock(mutex_);
    return mediaNames_;
  }
  int Drains() const {
    const std::lock_guard lock(mutex_);
    return drains_;
  }

 private:
  void Append(std::span<const std::int16_t> samples) {
    const std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  }
  /// True when the interruption came within `timeout`.
  static bool WaitFor(const audio::output::Interruption& interruption,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd descriptor{interruption.Descriptor(), POLLIN, 0};
    return poll(&descriptor, 1, static_cast<int>(timeout.count())) > 0;
  }

  const std::string name_ = "fake";
  mutable std::mutex mutex_;
  std::vector<std::int16_t> samples_;
  std::vector<std::pair<std::string, std::uint64_t>> mediaNames_;
  int drains_ = 0;
};
