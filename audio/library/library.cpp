// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/library.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "audio/format/frames.h"
#include "audio/format/output_format.h"
#include "audio/library/repetition.h"
#include "audio/library/segment.h"
#include "audio/library/segment_queue.h"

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

// Playbacks whose queue's thread is stuck in a device call: the thread
// still uses the queue, the playback and the stream, so they live as long
// as the process. Held from a static so that leak checkers see them
// reachable.
template <typename Playback>
void KeepUntilExit(std::shared_ptr<Playback> playback) {
  static auto* abandoned = new std::vector<std::shared_ptr<Playback>>;
  abandoned->push_back(std::move(playback));
}

std::string StoppedPlaying(const std::string& device) {
  return "audio device '" + device + "' lost: it stopped playing";
}

}  // namespace

/// One playback of a sample: set up by the audio library's calls, then played as
/// a queue of one segment. Set up (SetPosition, SetEnd, OnEnd) and played
/// from one thread; Stop and Interrupt may then come from any thread.
class Library::Playback {
 public:
  /// `reopen` opens the file again, for the length once `source` plays.
  Playback(std::unique_ptr<Source> source, SourceOpener reopen)
      : source_(std::move(source)), reopen_(std::move(reopen)) {}
  ~Playback() {
    // Taken out first: the queue's thread reads queue_ until it is joined.
    std::shared_ptr<SegmentQueue> queue;
    {
      std::unique_lock lock(mutex_);
      queue = std::move(queue_);
      // A report the queue's thread is handling uses this playback: it is
      // finished before the playback goes.
      reportsHandled_.wait(lock, [this] { return reportsInHand_ == 0; });
    }
  }
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  /// The file's length in frames; a playback whose source plays asks the
  /// file again.
  std::uint64_t Length() {
    if (!length_) length_ = source_ ? source_->Length() : reopen_()->Length();
    return *length_;
  }

  void SetPosition(std::uint64_t frame) {
    if (Started()) throw std::logic_error("a playing channel cannot be moved");
    // The source tells a start past the end without the length, which only
    // the message needs.
    if (!source_->Seek(frame)) throw StartBeyondEnd(frame, Length());
    position_ = frame;
  }

  // Reading ends at the end of the file, so an end past it needs no cap.
  void SetEnd(std::uint64_t frame) { end_ = frame; }

  void OnEnd(std::function<void()> handler) { onEnd_ = std::move(handler); }

  /// Plays [position, end) through `effects` on the output `device` gives
  /// once the segment is measured, repeated as `repetition` says; returns
  /// once it is queued. `interrupted` ends a measurement of the level early;
  /// its other parts run on `threads` (PrepareSegment's).
  /// When both fail, throws what `device` throws rather than what the
  /// measurement threw.
  void Play(const std::function<std::shared_ptr<output::Output>()>& device, const Effects& effects,
            const Repetition& repetition, const std::function<bool()>& interrupted,
            WaitingThreads* threads) {
    {
      const std::lock_guard lock(mutex_);
      if (started_) throw std::logic_error("the channel has played already");
      started_ = true;
    }
    // Not value_or: the length may cost a scan of the whole file, and a set
    // end makes it needless.
    const std::uint64_t end = std::max(end_ ? *end_ : Length(), position_);
    PreparedSegment segment;
    try {
      segment = PrepareSegment(std::move(source_), RepetitionOpener(repetition), position_,
                               end - position_, effects, interrupted, reopen_, threads);
    } catch (...) {
      device();
      throw;
    }
    std::shared_ptr<output::Output> output = device();
    std::shared_ptr<SegmentQueue> queue;
    {
      const std::lock_guard lock(mutex_);
      if (!interrupted_) {
        device_ = output->Name();
        queue_ = std::make_shared<SegmentQueue>(std::move(output), [this] { OnQueueChange(); });
        queue = queue_;
      }
    }
    if (!queue) {
      End();
      return;
    }
    // The one-shot mode asks only for the end of the last repetition.
    queue->EnqueueAll(
        RepeatedSegments(std::move(segment), repetition, [](const RepeatedPart&) { return 0; }));
    queue->Finish();
  }

  /// Waits until the segment has been heard, as long as the queue makes
  /// progress; throws what made it fail, "audio device 'NAME' lost: it
  /// stopped playing" when it made none, or what stopped the decoding.
  void Stop() {
    const std::shared_ptr<SegmentQueue> queue = Queue();
    if (!queue) return;
    if (!queue->WaitUntilEnded()) throw std::runtime_error(StoppedPlaying(device_));
    if (const std::exception_ptr failure = queue->Failure()) std::rethrow_exception(failure);
    TakeReports(*queue);
    const std::lock_guard lock(mutex_);
    if (!decodingStopped_.empty()) throw std::runtime_error(decodingStopped_);
  }

  /// Fades out and ends, writing nothing after the fade; before Play, makes
  /// Play write nothing. Gives the queue up after `timeout`.
  void Interrupt(std::chrono::milliseconds timeout) noexcept {
    std::shared_ptr<SegmentQueue> queue;
    {
      const std::lock_guard lock(mutex_);
      interrupted_ = true;
      queue = queue_;
    }
    if (queue) queue->Stop(timeout);
  }

  /// Whether the device stopped playing under it, or its queue's thread is
  /// stuck in a call of the device: nothing may call the device any more,
  /// and the playback must stay alive until the process ends.
  bool Abandoned() const {
    const std::shared_ptr<SegmentQueue> queue = Queue();
    return queue && queue->Abandoned();
  }
  bool Started() const {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  bool Playing() const {
    const std::lock_guard lock(mutex_);
    return started_ && !ended_;
  }

 private:
  // The later repetitions open the file again at the position; a single
  // play needs no opener.
  SourceOpener RepetitionOpener(const Repetition& repetition) const {
    if (repetition.count <= 1) return {};
    return OpenerAt(reopen_, position_);
  }

  std::shared_ptr<SegmentQueue> Queue() const {
    const std::lock_guard lock(mutex_);
    return queue_;
  }

  // Under the lock, so that Stop sees the message whichever thread took it.
  void TakeReports(SegmentQueue& queue) {
    const std::lock_guard lock(mutex_);
    for (const QueueReport& report : queue.TakeReports()) {
      if (report.kind == QueueReport::Kind::kEnded && !report.message.empty())
        decodingStopped_ = report.message;
    }
  }

  // On the queue's thread. It holds no owning copy of the queue: the queue
  // then always goes with the playback, on the playback's thread, which
  // waits for this to return.
  void OnQueueChange() {
    SegmentQueue* queue = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (!queue_) return;
      queue = queue_.get();
      ++reportsInHand_;
    }
    TakeReports(*queue);
    if (queue->Ended()) End();
    const std::lock_guard lock(mutex_);
    --reportsInHand_;
    // Under the lock: once it is released the playback may be gone.
    reportsHandled_.notify_all();
  }

  void End() {
    std::function<void()> handler;
    {
      const std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      handler = onEnd_;
    }
    if (handler) handler();
  }

  std::unique_ptr<Source> source_;
  const SourceOpener reopen_;
  std::optional<std::uint64_t> length_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> end_;
  std::function<void()> onEnd_;
  std::string device_;

  mutable std::mutex mutex_;
  bool started_ = false;
  bool interrupted_ = false;
  bool ended_ = false;
  std::string decodingStopped_;
  std::shared_ptr<SegmentQueue> queue_;
  /// OnQueueChange calls under way on the queue's thread.
  int reportsInHand_ = 0;
  std::condition_variable reportsHandled_;
};

Library::Library(OutputOpener openOutput, const Effects& effects, DecoderOpener openDecoder,
                 const Repetition& repetition)
    : openOutput_(std::move(openOutput)),
      openDecoder_(openDecoder ? std::move(openDecoder) : DecoderOpener(OpenDecoder)),
      effects_(effects),
      repetition_(repetition) {}

std::unique_ptr<Source> Library::OpenSource(const std::string& file) const {
  return std::make_unique<Source>(openDecoder_(file));
}

Library::~Library() { Free(); }

void Library::Init(int device, std::uint32_t frequency, std::uint32_t flags) {
  Require(device == playback::kDefaultDevice, "only the default audio device (-1) is offered");
  Require(frequency == kOutputRate, "the output rate must be 44100 Hz");
  Require(flags == 0, "no output flags are supported");
  {
    const std::lock_guard lock(mutex_);
    if (device_.valid()) throw std::logic_error("the audio device is open already");
    interrupted_ = false;
    // The opening (loading the server's client library, its round trips:
    // tens of milliseconds) and the reading of the request, the file's
    // opening and the measurement before the first sound then take the time
    // of the longer. While a thread loads a library, no other can load one
    // nor start a thread: the measurement's threads and library come first.
    if (effects_.Measured()) {
      measurementThreads_ = StartMeasurementThreads();
      try {
        LoadMeasurement(effects_);
      } catch (const std::exception&) {
        // Loaded again when the channel plays, which reports the failure
        // after the device's.
      }
      // A thread of its own rather than std::async's: waiting on the
      // future of that joins its thread, which takes a millisecond or two
      // to end after the device is open.
      std::promise<std::shared_ptr<output::Output>> opened;
      device_ = opened.get_future().share();
      openingMayStart_ = {};
      openingStarted_ = false;
      opening_ = std::thread(
          [this, opened = std::move(opened), start = openingMayStart_.get_future()]() mutable {
            // Nothing is opened for a library freed before it started.
            if (!start.get()) {
              opened.set_exception(
                  std::make_exception_ptr(std::logic_error("the audio device is not open")));
              return;
            }
            try {
              opened.set_value(openOutput_());
            } catch (...) {
              opened.set_exception(std::current_exception());
            }
          });
      return;
    }
  }
  // Not under the lock: opening may wait up to a second for a hung server,
  // and a signal's Interrupt must not wait for that.
  std::promise<std::shared_ptr<output::Output>> opened;
  opened.set_value(openOutput_());
  const std::lock_guard lock(mutex_);
  device_ = opened.get_future().share();
}

// Waited for without the lock, for the same reason as the opening itself.
std::shared_ptr<output::Output> Library::Device() {
  std::shared_future<std::shared_ptr<output::Output>> device;
  {
    const std::lock_guard lock(mutex_);
    StartOpeningLocked();
    device = device_;
  }
  if (!device.valid()) throw std::logic_error("the audio device is not open");
  return device.get();
}

void Library::StartOpeningLocked() {
  if (openingStarted_ || !opening_.joinable()) return;
  openingStarted_ = true;
  openingMayStart_.set_value(true);
}

void Library::StartOpening() {
  const std::lock_guard lock(mutex_);
  StartOpeningLocked();
}

bool Library::OpeningWaits() {
  const std::lock_guard lock(mutex_);
  return opening_.joinable() && !openingStarted_;
}

std::exception_ptr Library::DeviceFailure() {
  StartOpening();
  {
    const std::lock_guard lock(mutex_);
    if (!device_.valid()) return nullptr;
  }
  try {
    Device();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

playback::SampleHandle Library::NewHandle() { return ++lastHandle_; }

playback::SampleHandle Library::SampleLoad(bool fromMemory, const std::string& file,
                                           std::uint64_t offset, std::uint64_t length,
                                           std::uint32_t max, std::uint32_t flags) {
  Require(!fromMemory, "samples are loaded from files only");
  Require(offset == 0 && length == 0, "only whole files are loaded");
  Require(max >= 1, "a sample needs at least one channel");
  Require((flags & ~kSampleFlags) == 0, "unsupported sample flags");
  // While the device's thread loads the sound server's client library, no
  // other library loads: the opening starts once the decoder has loaded
  // its own, or at once for a decoder linked in.
  if (OpeningWaits() && !DecoderLoadsLibrary(file)) StartOpening();
  std::unique_ptr<Source> source = OpenSource(file);
  const std::lock_guard lock(mutex_);
  StartOpeningLocked();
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

std::shared_ptr<Library::Playback> Library::FindChannel(playback::ChannelHandle channel) {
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
  std::shared_ptr<Playback> replaced;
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
    if (replaced->Abandoned()) KeepUntilExit(std::move(replaced));
  }
  // The first channel plays the source that the load probed; later ones
  // open the file again, so that each has a read position of its own.
  auto source = found.spare ? std::move(found.spare) : OpenSource(found.file);
  const playback::ChannelHandle handle = NewHandle();
  auto channel = std::make_shared<Playback>(std::move(source),
                                            [this, file = found.file] { return OpenSource(file); });
  channels_.emplace(handle, ChannelEntry{sample, std::move(channel)});
  if (found.firstChannel == 0) found.firstChannel = handle;
  return handle;
}

std::uint64_t Library::ChannelTicksToBytes(std::uint32_t /*handle*/, request::Ticks time) {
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
  return std::chrono::milliseconds(MillisecondsOfFrames(FrameOf(position)));
}

void Library::ChannelPlay(playback::ChannelHandle channel, bool /*restart*/) {
  const std::shared_ptr<Playback> found = FindChannel(channel);
  {
    const std::lock_guard lock(mutex_);
    if (!device_.valid()) throw std::logic_error("the audio device is not open");
    for (const auto& [handle, entry] : channels_) {
      if (entry.channel->Playing()) throw std::logic_error("another channel is playing");
      // A device that stopped playing may block any call for ever. It
      // played, so it is open.
      if (entry.channel->Abandoned())
        throw std::runtime_error(StoppedPlaying(device_.get()->Name()));
    }
    if (interrupted_) found->Interrupt(kInterruptTimeout);
  }
  // Loaded by Init; a library that failed to load there fails here.
  LoadMeasurement(effects_);
  StartOpening();
  // Without the lock: a measurement of the level may take a while, and a
  // signal's Interrupt must get through meanwhile (it ends the measurement).
  found->Play(
      [this, channel] {
        std::shared_ptr<output::Output> device = Device();
        const std::lock_guard lock(mutex_);
        NameMedia(*device, SampleOf(channel));
        return device;
      },
      effects_, repetition_, [this] { return interrupted_.load(); }, measurementThreads_.get());
}

const Library::Sample* Library::SampleOf(playback::ChannelHandle channel) {
  const auto entry = channels_.find(channel);
  if (entry == channels_.end()) return nullptr;
  const auto sample = samples_.find(entry->second.sample);
  return sample == samples_.end() ? nullptr : &sample->second;
}

void Library::NameMedia(output::Output& device, const Sample* sample) {
  if (sample == nullptr) return;
  try {
    device.SetMediaName(std::filesystem::path(sample->file).filename().string());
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
  // Released last, after the lock: an opening under way is waited for.
  std::shared_future<std::shared_ptr<output::Output>> device;
  std::thread opening;
  {
    const std::lock_guard lock(mutex_);
    channels.swap(channels_);
    samples_.clear();
    device = std::move(device_);
    device_ = {};
    if (opening_.joinable() && !openingStarted_) {
      openingStarted_ = true;
      openingMayStart_.set_value(false);
    }
    opening = std::move(opening_);
  }
  // Destroying a channel fades it out and waits for its thread, whose end
  // handler may call the audio library: so not under the lock. The device closes
  // when the last channel that holds it is gone.
  for (auto& [handle, entry] : channels) {
    entry.channel->Interrupt(kInterruptTimeout);
    if (entry.channel->Abandoned()) KeepUntilExit(std::move(entry.channel));
  }
  channels.clear();
  if (opening.joinable()) opening.join();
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
