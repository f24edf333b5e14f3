// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/channel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "audio/output/error_context.h"
#include "audio/output/real_time.h"

namespace audio {
namespace {

/// The device has taken no frame for longer than it ever should.
class DeviceStalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using namespace std::chrono_literals;

// How much longer than the sound itself Stop waits, without any progress,
// before it gives the device up: a drain on a loaded machine can take half
// a second, and a device that stays silent for longer is stuck.
constexpr auto kStopMargin = 2s;

std::chrono::nanoseconds FramesToTime(std::uint64_t frames) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(frames) / kOutputRate));
}

std::string SecondsText(std::uint64_t frames) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.3f s", static_cast<double>(frames) / kOutputRate);
  return text.data();
}

}  // namespace

void ApplyFadeOut(std::span<std::int16_t> samples, std::size_t first, std::size_t total) {
  // A raised cosine: no corner at either end, so the fade itself adds no click.
  for (std::size_t frame = 0; frame < samples.size() / kOutputChannels; ++frame) {
    const double progress = static_cast<double>(first + frame + 1) / static_cast<double>(total);
    const double gain = progress >= 1.0 ? 0.0 : 0.5 * (1.0 + std::cos(std::numbers::pi * progress));
    for (std::size_t channel = 0; channel < kOutputChannels; ++channel) {
      std::int16_t& sample = samples[frame * kOutputChannels + channel];
      sample = static_cast<std::int16_t>(std::lrint(sample * gain));
    }
  }
}

FrameHistory::FrameHistory(std::size_t capacity) : ring_(capacity * kOutputChannels) {}

void FrameHistory::Append(std::span<const std::int16_t> samples) {
  const std::size_t capacity = ring_.size() / kOutputChannels;
  if (capacity == 0) return;
  for (std::size_t frame = 0; frame < samples.size() / kOutputChannels; ++frame, ++frames_) {
    const std::size_t slot = static_cast<std::size_t>(frames_ % capacity) * kOutputChannels;
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(frame * kOutputChannels),
                kOutputChannels, ring_.begin() + static_cast<std::ptrdiff_t>(slot));
  }
}

std::size_t FrameHistory::Copy(std::uint64_t first, std::size_t count,
                               std::span<std::int16_t> samples) const {
  const std::size_t capacity = ring_.size() / kOutputChannels;
  if (first >= frames_ || frames_ - first > capacity) return 0;
  const auto copied = static_cast<std::size_t>(std::min<std::uint64_t>(count, frames_ - first));
  for (std::size_t frame = 0; frame < copied; ++frame) {
    const std::size_t slot = static_cast<std::size_t>((first + frame) % capacity) * kOutputChannels;
    std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(slot), kOutputChannels,
                samples.begin() + static_cast<std::ptrdiff_t>(frame * kOutputChannels));
  }
  return copied;
}

std::out_of_range StartBeyondEnd(std::uint64_t start, std::uint64_t length) {
  return std::out_of_range("the start (" + SecondsText(start) +
                           ") lies at or beyond the end of the file (" + SecondsText(length) + ")");
}

Channel::Channel(std::unique_ptr<Source> source) : source_(std::move(source)) {}

Channel::~Channel() {
  Interrupt(1s);
  if (!thread_.joinable()) return;
  // A thread stuck in a call of the device never returns to be joined; the
  // library keeps abandoned channels alive, so that this is only reached
  // when the process ends.
  if (abandoned_) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::uint64_t Channel::Length() { return source_->Length(); }

void Channel::SetPosition(std::uint64_t frame) {
  if (started_) throw std::logic_error("a playing channel cannot be moved");
  // The source tells a start past the end without the length, which only
  // the message needs.
  if (!source_->Seek(frame)) throw StartBeyondEnd(frame, Length());
  position_ = frame;
}

// Reading ends at the end of the file, so an end past it needs no cap.
void Channel::SetEnd(std::uint64_t frame) { end_ = frame; }

void Channel::OnEnd(std::function<void()> handler) { onEnd_ = std::move(handler); }

void Channel::Play(std::shared_ptr<output::Output> output) {
  // Not value_or: the length may cost a scan of the whole file, and a set end
  // makes it needless.
  const std::uint64_t end = std::max(end_ ? *end_ : Length(), position_);
  const std::lock_guard lock(mutex_);
  if (started_) throw std::logic_error("the channel has played already");
  end_ = end;
  output_ = std::move(output);
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

bool Channel::Started() const {
  const std::lock_guard lock(mutex_);
  return started_;
}

bool Channel::Playing() const {
  const std::lock_guard lock(mutex_);
  return started_ && !finished_;
}

template <typename Action>
auto Channel::CallOutput(Action action) {
  try {
    return action();
  } catch (const output::OutputStalled&) {
    throw DeviceStalled("audio device '" + output_->Name() + "' lost: it stopped playing");
  } catch (...) {
    output::RethrowWithContext("audio device '" + output_->Name() + "' lost");
  }
}

void Channel::Run() {
  output::RaiseToRealTimePriority();
  std::exception_ptr failure;
  try {
    Feed();
  } catch (const DeviceStalled&) {
    // A device that takes nothing for a second is stuck, and any further
    // call of it may block for ever: leave it alone.
    abandoned_ = true;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
    output_->Drop();
  }
  Finish(failure);
}

void Channel::Feed() {
  const std::size_t block = std::max<std::size_t>(output_->BlockFrames(), 1);
  decoded_.resize(block * kOutputChannels);
  samples_.resize(block * kOutputChannels);
  // Enough for every frame the output may take back, and the fade after them.
  history_ = FrameHistory(output_->BufferFrames() + block + kFadeFrames);
  std::uint64_t remaining = *end_ - position_;
  std::span<const std::int16_t> unwritten;
  while (remaining > 0 && !interruption_.Raised()) {
    const std::size_t read = source_->Read(
        decoded_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block, remaining)));
    if (read == 0) {
      remaining = 0;
      break;
    }
    const std::span<std::int16_t> chunk(samples_.data(), read * kOutputChannels);
    ConvertToSixteenBit(std::span(decoded_).first(chunk.size()), chunk);
    const std::size_t written = Write(chunk, &interruption_);
    remaining -= written;
    if (written < read) {
      unwritten = chunk.subspan(written * kOutputChannels);
      break;
    }
  }
  // A channel that never sounded has nothing to fade or to wait for.
  if (framesWritten_ == 0) return;
  if (!interruption_.Raised() && Drain(&interruption_)) return;
  // Interrupted while writing, or while the last frames played.
  FadeOut(unwritten, remaining);
  Drain(nullptr);
}

// The fade is made of the frames that would have been heard next, so that
// the sound goes on smoothly into it: first those the output took back,
// then those of the block the interruption cut, then new ones.
void Channel::FadeOut(std::span<const std::int16_t> unwritten, std::uint64_t remaining) {
  const std::uint64_t given = output_->FramesWritten();
  const std::uint64_t kept = CallOutput([this] { return output_->TakeBack(); });
  const std::uint64_t takenBack =
      std::min<std::uint64_t>(given - std::min(kept, given), framesWritten_);
  const std::uint64_t first = framesWritten_ - takenBack;
  framesWritten_ = first;
  const auto total =
      static_cast<std::size_t>(std::min<std::uint64_t>(kFadeFrames, takenBack + remaining));
  std::vector<std::int16_t> fade(total * kOutputChannels);
  std::size_t filled = history_.Copy(first, total, fade);
  const std::size_t fromBlock = std::min(unwritten.size() / kOutputChannels, total - filled);
  std::copy_n(unwritten.begin(), fromBlock * kOutputChannels,
              fade.begin() + static_cast<std::ptrdiff_t>(filled * kOutputChannels));
  filled += fromBlock;
  while (filled < total) {
    const std::size_t read =
        source_->Read(decoded_.data(), std::min(decoded_.size() / kOutputChannels, total - filled));
    if (read == 0) break;
    ConvertToSixteenBit(std::span(decoded_).first(read * kOutputChannels),
                        std::span(fade).subspan(filled * kOutputChannels, read * kOutputChannels));
    filled += read;
  }
  const std::span<std::int16_t> sounding = std::span(fade).first(filled * kOutputChannels);
  ApplyFadeOut(sounding, 0, total);
  Write(sounding, nullptr);
}

std::size_t Channel::Write(std::span<const std::int16_t> samples,
                           const output::Interruption* interruption) {
  const std::size_t written = CallOutput([&] { return output_->Write(samples, interruption); });
  history_.Append(samples.first(written * kOutputChannels));
  framesWritten_ += written;
  return written;
}

bool Channel::Drain(const output::Interruption* interruption) {
  return CallOutput([&] { return output_->Drain(interruption); });
}

void Channel::Finish(std::exception_ptr failure) {
  std::function<void()> handler;
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    failure_ = failure;
    handler = onEnd_;
  }
  ended_.notify_all();
  if (handler) handler();
}

std::chrono::nanoseconds Channel::TimeStillNeeded() const {
  const std::uint64_t total = *end_ - position_;
  const std::uint64_t unwritten = total - std::min<std::uint64_t>(framesWritten_, total);
  return FramesToTime(unwritten + output_->BufferFrames()) + kStopMargin;
}

// Waits as long as the channel makes progress, so that a slow machine is not
// taken for a dead device.
bool Channel::WaitForEnd(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    const std::uint64_t before = framesWritten_;
    if (ended_.wait_for(lock, TimeStillNeeded(), [this] { return finished_; })) return true;
    if (framesWritten_ == before) return false;
  }
}

void Channel::Stop() {
  std::unique_lock lock(mutex_);
  if (!started_) return;
  if (!WaitForEnd(lock)) {
    lock.unlock();
    // No call into the device here: a device that stopped playing may block
    // every call for ever.
    abandoned_ = true;
    interruption_.Raise();
    throw std::runtime_error("audio device '" + output_->Name() + "' lost: it stopped playing");
  }
  if (failure_) std::rethrow_exception(failure_);
}

void Channel::Interrupt(std::chrono::milliseconds timeout) noexcept {
  interruption_.Raise();
  std::unique_lock lock(mutex_);
  if (!started_) return;
  // What was written before the interruption plays out within the buffer's
  // time; a channel that has not ended by the timeout is stuck in a call of
  // the device, and calling it again would block as well.
  if (!ended_.wait_for(lock, timeout, [this] { return finished_; })) abandoned_ = true;
}

bool Channel::Abandoned() const noexcept { return abandoned_; }

}  // namespace audio
