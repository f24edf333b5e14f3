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

#include "audio/alsa_error.h"
#include "audio/alsa_write.h"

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
constexpr float kFullScale = 32767.0F;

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

void ConvertToSixteenBit(std::span<const float> decoded, std::span<std::int16_t> samples) {
  std::transform(decoded.begin(), decoded.end(), samples.begin(), [](float value) {
    // A damaged file must not turn into undefined behaviour here.
    if (std::isnan(value)) return std::int16_t{0};
    return static_cast<std::int16_t>(std::lrint(std::clamp(value, -1.0F, 1.0F) * kFullScale));
  });
}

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
  if (!source_->Seek(frame)) {
    throw std::out_of_range("the start (" + SecondsText(frame) + ") lies at or beyond the end of the file (" +
                            SecondsText(Length()) + ")");
  }
  position_ = frame;
}

// Reading ends at the end of the file, so an end past it needs no cap.
void Channel::SetEnd(std::uint64_t frame) { end_ = frame; }

void Channel::OnEnd(std::function<void()> handler) { onEnd_ = std::move(handler); }

void Channel::Play(std::shared_ptr<PcmStream> stream) {
  const std::uint64_t end = std::max(end_.value_or(Length()), position_);
  const std::lock_guard lock(mutex_);
  if (started_) throw std::logic_error("the channel has played already");
  end_ = end;
  stream_ = std::move(stream);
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

void Channel::Run() {
  RaiseToRealTimePriority();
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
    stream_->Drop();
  }
  Finish(failure);
}

void Channel::Feed() {
  const std::size_t period = std::max<std::size_t>(stream_->PeriodFrames(), 1);
  std::vector<float> decoded(period * kOutputChannels);
  std::vector<std::int16_t> samples(period * kOutputChannels);
  std::uint64_t remaining = *end_ - position_;
  WriteToDevice([this] { CheckAlsa(stream_->Prepare(), "cannot prepare it"); });
  while (remaining > 0 && !interruption_.Raised()) {
    const std::size_t read =
        source_->Read(decoded.data(), static_cast<std::size_t>(std::min<std::uint64_t>(period, remaining)));
    if (read == 0) break;
    const std::span<std::int16_t> block(samples.data(), read * kOutputChannels);
    ConvertToSixteenBit(std::span(decoded).first(block.size()), block);
    std::size_t written = 0;
    WriteToDevice([&] { written = WriteFrames(*stream_, block, &interruption_); });
    framesWritten_ += written;
    remaining -= written;
    if (written < read) {
      FadeOut(block.subspan(written * kOutputChannels), remaining, decoded, samples);
      remaining = 0;
    }
  }
  // Interrupted between two blocks: the fade starts with the next one. A
  // channel that never sounded has nothing to fade.
  if (remaining > 0 && interruption_.Raised() && framesWritten_ > 0) FadeOut({}, remaining, decoded, samples);
  WriteToDevice([this] { DrainFrames(*stream_); });
}

// The fade is made of the frames that would have come next, so that the
// sound goes on smoothly into it: first those of the block the interruption
// cut, then new ones.
void Channel::FadeOut(std::span<std::int16_t> unwritten, std::uint64_t remaining,
                      std::span<float> decoded, std::span<std::int16_t> samples) {
  const std::size_t total = static_cast<std::size_t>(std::min<std::uint64_t>(kFadeFrames, remaining));
  const std::size_t period = decoded.size() / kOutputChannels;
  std::size_t done = 0;
  const auto write = [&](std::span<std::int16_t> block) {
    ApplyFadeOut(block, done, total);
    WriteToDevice([&] { WriteFrames(*stream_, block); });
    const std::size_t frames = block.size() / kOutputChannels;
    framesWritten_ += frames;
    done += frames;
  };
  if (!unwritten.empty()) {
    write(unwritten.first(std::min(unwritten.size(), total * kOutputChannels)));
  }
  while (done < total) {
    const std::size_t read = source_->Read(decoded.data(), std::min(period, total - done));
    if (read == 0) return;
    const std::span<std::int16_t> block = samples.first(read * kOutputChannels);
    ConvertToSixteenBit(decoded.first(block.size()), block);
    write(block);
  }
}

template <typename Action>
void Channel::WriteToDevice(Action action) {
  try {
    action();
  } catch (const std::system_error& error) {
    if (error.code() == std::error_code(ETIMEDOUT, AlsaCategory())) {
      throw DeviceStalled("audio device '" + stream_->Name() + "' lost: it stopped playing");
    }
    throw WithContext(error, "audio device '" + stream_->Name() + "' lost");
  }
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
  return FramesToTime(unwritten + stream_->BufferFrames()) + kStopMargin;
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
    throw std::runtime_error("audio device '" + stream_->Name() + "' lost: it stopped playing");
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
