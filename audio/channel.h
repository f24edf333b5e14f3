// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/output/output.h"
#include "audio/sample_conversion.h"
#include "audio/source.h"

namespace audio {

/// Frames of the fade-out an interruption ends with: 5 ms.
inline constexpr std::size_t kFadeFrames = 220;

/// Scales stereo `samples` by a fade from full level to silence over
/// `total` frames, of which these are frames `first` onwards; the frame at
/// `total` - 1 is silent.
void ApplyFadeOut(std::span<std::int16_t> samples, std::size_t first, std::size_t total);

/// The error of a start at or beyond the end of a source of `length`
/// frames: std::out_of_range "the start (12.000 s) lies at or beyond the end
/// of the file (10.000 s)".
std::out_of_range StartBeyondEnd(std::uint64_t start, std::uint64_t length);

/// The last frames written to an output, kept so that a fade-out can go
/// on from any of them that the output takes back.
class FrameHistory {
 public:
  /// Keeps up to `capacity` frames.
  explicit FrameHistory(std::size_t capacity = 0);
  /// Appends the frames of `samples` (2 samples a frame); frames are
  /// counted from the first appended.
  void Append(std::span<const std::int16_t> samples);
  /// Frames appended in all.
  std::uint64_t Frames() const { return frames_; }
  /// Forgets the frames from `frames` on (an output took them back): the
  /// next appended frame is frame `frames`. Does nothing when `frames` is
  /// not below Frames().
  void TakeBackTo(std::uint64_t frames) { frames_ = std::min(frames_, frames); }
  /// Copies frames [first, first + count) into `samples`, as far as they are
  /// kept and were appended; returns how many were copied.
  std::size_t Copy(std::uint64_t first, std::size_t count, std::span<std::int16_t> samples) const;

 private:
  std::vector<std::int16_t> ring_;
  std::uint64_t frames_ = 0;
};

/// One playback of a source: frames [position, end) of it, written to an
/// output by a thread of the channel's own.
///
/// Setting up (SetPosition, SetEnd, OnEnd) happens before Play, on one
/// thread; Stop and Interrupt may then be called from any thread.
class Channel {
 public:
  explicit Channel(std::unique_ptr<Source> source);
  /// Interrupts a playing channel and waits for its thread.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// The source's length in frames.
  std::uint64_t Length();
  /// Moves the start to `frame`. Throws std::out_of_range ("the start
  /// (12.000 s) lies at or beyond the end of the file (10.000 s)") when it
  /// lies at or beyond the end of the source, std::logic_error once playing.
  void SetPosition(std::uint64_t frame);
  /// Makes the channel end before `frame` (capped at the source's length).
  void SetEnd(std::uint64_t frame);
  /// `handler` is called once, on the channel's thread, when it has ended.
  void OnEnd(std::function<void()> handler);

  /// Starts writing to `output`. Returns at once. Throws std::logic_error
  /// when the channel has played already.
  void Play(std::shared_ptr<output::Output> output);

  /// Waits until the channel's last frame has been heard, for no longer than
  /// the frames still to write and the output's buffer need, plus a margin,
  /// while no frame is written; then the channel is abandoned and Stop
  /// throws "audio device 'NAME' lost: it stopped playing". Rethrows what
  /// made the playback fail, with the output's name in front ("audio device
  /// 'NAME' lost: ...").
  void Stop();

  /// Asks the channel to fade out over kFadeFrames and end, writing nothing
  /// after the fade; the fade starts at the first frame the output can still
  /// take back. Returns once the channel has ended (within `timeout`). Thread-safe, also while Stop
  /// waits, and harmless before Play or after the end. Without an end by the
  /// timeout the channel is abandoned.
  void Interrupt(std::chrono::milliseconds timeout) noexcept;

  /// Whether the channel's thread is stuck in a call of the device that
  /// does not return (Stop saw no progress, or Interrupt timed out). Such a
  /// channel must stay alive until the process ends.
  bool Abandoned() const noexcept;
  /// Whether Play has started the channel.
  bool Started() const;
  /// Whether Play has started the channel and it has not ended yet.
  bool Playing() const;

 private:
  void Run();
  void Feed();
  void FadeOut(std::span<const std::int16_t> unwritten, std::uint64_t remaining);
  std::size_t Write(std::span<const std::int16_t> samples,
                    const output::Interruption* interruption);
  bool Drain(const output::Interruption* interruption);
  template <typename Action>
  auto CallOutput(Action action);
  void Finish(std::exception_ptr failure);
  std::chrono::nanoseconds TimeStillNeeded() const;
  bool WaitForEnd(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<Source> source_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> end_;
  std::function<void()> onEnd_;
  std::shared_ptr<output::Output> output_;
  FrameHistory history_;
  std::vector<float> decoded_;
  std::vector<std::int16_t> samples_;

  output::Interruption interruption_;
  std::atomic<std::uint64_t> framesWritten_{0};
  std::atomic<bool> abandoned_{false};

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool started_ = false;
  bool finished_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace audio
