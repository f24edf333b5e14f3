// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library.h"

#include <algorithm>
#include <filesystem>
#include <ratio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio/decoder.h"
#include "audio/output_format.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBytesPerFrame = kBytesPerOutputFrame;
constexpr std::uint32_t kSampleFlags = playback::kSampleUnicode | playback::kSampleOverrideLongest;
// A fade and a drain take about the buffer's time; past this the device is
// taken to be stuck and stopped at once.
constexpr auto kInterruptTimeout = 250ms;

void Require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

std::string HandleText(std::uint32_t handle) { return std::to_string(handle); }

std::uint64_t FrameOf(std::uint64_t bytes) { return bytes / kBytesPerFrame; }

// Channels whose thread is stuck in a device call: the thread still uses
// the channel and its stream, so they live as long as the process. Held
// from a static so that leak checkers see them reachable.
void KeepUntilExit(std::shared_ptr<Channel> channel) {
  static auto* abandoned = new std::vector<std::shared_ptr<Channel>>;
  abandoned->push_back(std::move(channel));
}

// `value` × Ratio, to the nearest integer with halves to even, in integers:
// exact, and without overflow for any value whose result fits.
template <typename Ratio>
std::uint64_t Scaled(std::uint64_t value) {
  constexpr std::uint64_t kNumerator = Ratio::num;
  constexpr std::uint64_t kDenominator = Ratio::den;
  const std::uint64_t whole = value / kDenominator * kNumerator;
  const std::uint64_t part = value % kDenominator * kNumerator;
  std::uint64_t result = whole + part / kDenominator;
  const std::uint64_t twiceRemainder = 2 * (part % kDenominator);
  if (twiceRemainder > kDenominator || (twiceRemainder == kDenominator && result % 2 != 0))
    ++result;
  return result;
}

// Frames a tick, and milliseconds a frame, as reduced fractions (441/100,000
// and 10/441).
using FramesPerTick =
    std::ratio_divide<std::ratio<kOutputRate>, std::ratio<request::Ticks::period::den>>;
using MillisecondsPerFrame = std::ratio_divide<std::ratio<1000>, std::ratio<kOutputRate>>;

}  // namespace

std::uint64_t FramesOfTicks(request::Ticks time) {
  return Scaled<FramesPerTick>(static_cast<std::uint64_t>(time.count()));
}

Library::Library(OutputOpener openOutput) : openOutput_(std::move(openOutput)) {}

Library::~Library() { Free(); }

void Library::Init(int device, std::uint32_t frequency, std::uint32_t flags) {
  Require(device == playback::kDefaultDevice, "only the default audio device (-1) is offered");
  Require(frequency == kOutputRate, "the output rate must be 44100 Hz");
  Require(flags == 0, "no output flags are supported");
  {
    const std::lock_guard lock(mutex_);
    if (device_) throw std::logic_error("the audio device is open already");
    interrupted_ = false;
  }
  // Not under the lock: opening may wait up to a second for a hung server,
  // and a signal's Interrupt must not wait for that.
  std::shared_ptr<output::Output> opened = openOutput_();
  const std::lock_guard lock(mutex_);
  device_ = std::move(opened);
}

playback::SampleHandle Library::NewHandle() { return ++lastHandle_; }

playback::SampleHandle Library::SampleLoad(bool fromMemory, const std::string& file,
                                           std::uint64_t offset, std::uint64_t length,
                                           std::uint32_t max, std::uint32_t flags) {
  Require(!fromMemory, "samples are loaded from files only");
  Require(offset == 0 && length == 0, "only whole files are loaded");
  Require(max >= 1, "a sample needs at least one channel");
  Require((flags & ~kSampleFlags) == 0, "unsupported sample flags");
  auto source = std::make_unique<Source>(OpenDecoder(file));
  const std::lock_guard lock(mutex_);
  const playback::SampleHandle handle = NewHandle();
  samples_.emplace(handle, Sample{file, max, flags, std::move(source), 0});
  return handle;
}

Library::Sample& Library::FindSample(playback::SampleHandle sample) {
  const auto found = samples_.find(sample);
  if (found == samples_.end())
    throw std::invalid_argument("no sample has handle " + HandleText(sample));
  return found->second;
}

std::shared_ptr<Channel> Library::FindChannel(playback::ChannelHandle channel) {
  const std::lock_guard lock(mutex_);
  const auto found = channels_.find(channel);
  if (found == channels_.end())
    throw std::invalid_argument("no channel has handle " + HandleText(channel));
  return found->second.channel;
}

// A channel holds its place among the sample's playbacks until it has
// played out.
bool Library::Occupies(const ChannelEntry& entry, playback::SampleHandle sample) {
  return entry.sample == sample && (entry.channel->Playing() || !entry.channel->Started());
}

std::size_t Library::ChannelsInUse(playback::SampleHandle sample) {
  return static_cast<std::size_t>(
      std::count_if(channels_.begin(), channels_.end(),
                    [sample](const auto& channel) { return Occupies(channel.second, sample); }));
}

playback::ChannelHandle Library::OldestChannelOf(playback::SampleHandle sample) {
  const auto oldest =
      std::find_if(channels_.begin(), channels_.end(),
                   [sample](const auto& channel) { return Occupies(channel.second, sample); });
  return oldest == channels_.end() ? 0 : oldest->first;
}

playback::ChannelHandle Library::SampleGetChannel(playback::SampleHandle sample, bool /*onlyNew*/) {
  std::shared_ptr<Channel> replaced;
  const std::lock_guard lock(mutex_);
  Sample& found = FindSample(sample);
  if (ChannelsInUse(sample) >= found.max) {
    if ((found.flags & playback::kSampleOverrideLongest) == 0) {
      throw std::runtime_error("all " + std::to_string(found.max) +
                               " channels of the sample are in use");
    }
    const auto oldest = channels_.find(OldestChannelOf(sample));
    replaced = std::move(oldest->second.channel);
    channels_.erase(oldest);
    replaced->Interrupt(kInterruptTimeout);
  }
  // The first channel plays the source that the load probed; later ones
  // open the file again, so that each has a read position of its own.
  auto source =
      found.spare ? std::move(found.spare) : std::make_unique<Source>(OpenDecoder(found.file));
  const playback::ChannelHandle handle = NewHandle();
  channels_.emplace(handle, ChannelEntry{sample, std::make_shared<Channel>(std::move(source))});
  if (found.firstChannel == 0) found.firstChannel = handle;
  return handle;
}

std::uint64_t Library::ChannelSecondsToBytes(std::uint32_t /*handle*/, request::Ticks time) {
  Require(time >= request::Ticks::zero(), "a negative position is not valid");
  return FramesOfTicks(time) * kBytesPerFrame;
}

void Library::ChannelSetPosition(playback::ChannelHandle channel, std::uint64_t position,
                                 std::uint32_t mode) {
  Require(mode == playback::kPositionByte, "only byte positions are supported");
  FindChannel(channel)->SetPosition(FrameOf(position));
}

void Library::ChannelSetEnd(playback::ChannelHandle channel, std::uint64_t position) {
  FindChannel(channel)->SetEnd(FrameOf(position));
}

void Library::ChannelOnEnd(playback::ChannelHandle channel, std::function<void()> handler) {
  FindChannel(channel)->OnEnd(std::move(handler));
}

std::uint64_t Library::SampleLength(Sample& sample) {
  if (sample.spare) return sample.spare->Length();
  return channels_.at(sample.firstChannel).channel->Length();
}

std::uint64_t Library::ChannelGetLength(std::uint32_t handle, std::uint32_t mode) {
  Require(mode == playback::kPositionByte, "only byte lengths are supported");
  {
    const std::lock_guard lock(mutex_);
    if (const auto sample = samples_.find(handle); sample != samples_.end()) {
      return SampleLength(sample->second) * kBytesPerFrame;
    }
  }
  return FindChannel(handle)->Length() * kBytesPerFrame;
}

std::chrono::milliseconds Library::ChannelBytesToMilliseconds(std::uint32_t /*handle*/,
                                                              std::uint64_t position) {
  return std::chrono::milliseconds(Scaled<MillisecondsPerFrame>(FrameOf(position)));
}

void Library::ChannelPlay(playback::ChannelHandle channel, bool /*restart*/) {
  const std::shared_ptr<Channel> found = FindChannel(channel);
  const std::lock_guard lock(mutex_);
  if (!device_) throw std::logic_error("the audio device is not open");
  for (const auto& [handle, entry] : channels_) {
    if (entry.channel->Playing()) throw std::logic_error("another channel is playing");
  }
  if (interrupted_) found->Interrupt(kInterruptTimeout);
  NameMedia(SampleOf(channel));
  found->Play(device_);
}

const Library::Sample* Library::SampleOf(playback::ChannelHandle channel) {
  const auto entry = channels_.find(channel);
  if (entry == channels_.end()) return nullptr;
  const auto sample = samples_.find(entry->second.sample);
  return sample == samples_.end() ? nullptr : &sample->second;
}

void Library::NameMedia(const Sample* sample) {
  if (sample == nullptr) return;
  try {
    device_->SetMediaName(std::filesystem::path(sample->file).filename().string());
  } catch (const std::exception&) {
    // Only the mixers' display misses it; the sound is what matters, and a
    // server that is gone makes the play itself fail.
  }
}

void Library::ChannelStop(playback::ChannelHandle channel) {
  // Without the lock: Interrupt must get through while this waits.
  FindChannel(channel)->Stop();
}

void Library::Free() {
  std::map<playback::ChannelHandle, ChannelEntry> channels;
  {
    const std::lock_guard lock(mutex_);
    channels.swap(channels_);
    samples_.clear();
    device_.reset();
  }
  // Destroying a channel fades it out and waits for its thread, whose end
  // handler may call the library: so not under the lock. The device closes
  // when the last channel that holds it is gone.
  for (auto& [handle, entry] : channels) {
    entry.channel->Interrupt(kInterruptTimeout);
    if (entry.channel->Abandoned()) KeepUntilExit(std::move(entry.channel));
  }
  channels.clear();
}

void Library::Interrupt() noexcept {
  interrupted_ = true;
  try {
    const std::lock_guard lock(mutex_);
    for (const auto& [handle, entry] : channels_) entry.channel->Interrupt(kInterruptTimeout);
  } catch (...) {
    // Only locking can throw, and then there is nothing to interrupt safely.
  }
}

}  // namespace audio
