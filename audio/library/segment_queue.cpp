// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/segment_queue.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "audio/decoder/decoder.h"
#include "audio/format/output_format.h"
#include "audio/format/sample_conversion.h"
#include "audio/output/error_context.h"
#include "audio/output/real_time.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

// How often the output is asked what has been heard while a report waits
// for it: what the report may come late by, beside its poll.
constexpr auto kTick = 4ms;

// How much longer than the sound itself WaitUntilEnded waits, without any
// progress, before it gives the output up: a drain on a loaded machine can
// take half a second, and an output that stays silent for longer is stuck.
constexpr auto kStopMargin = 2s;

/// The output stalled: it must not be called again.
class DeviceStalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long the destructor of an abandoned queue waits for its thread to
// end, when it was only waiting for the output rather than stuck in it.
constexpr auto kAbandonedEnd = 100ms;

std::string StoppedPlaying(const std::string& device) {
  return "audio device '" + device + "' lost: it stopped playing";
}

std::chrono::nanoseconds FramesToTime(std::uint64_t frames) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(frames) / kOutputRate));
}

}  // namespace

SegmentQueue::SegmentQueue(std::shared_ptr<output::Output> output, std::function<void()> onChange,
                           bool pauseWhenIdle)
    : output_(std::move(output)),
      onChange_(std::move(onChange)),
      pauseWhenIdle_(pauseWhenIdle),
      interruption_(std::make_shared<output::Interruption>()) {
  framesWritten_ = output_->FramesWritten();
  heardFrames_ = framesWritten_;
  bufferFrames_ = output_->BufferFrames();
  thread_ = std::thread([this] { Run(); });
  ticker_ = std::thread([this] { Tick(); });
}

SegmentQueue::~SegmentQueue() {
  Stop(std::chrono::milliseconds(250));
  {
    const std::lock_guard lock(mutex_);
    finishing_ = true;
    tickerEnds_ = true;
    // Left paused by a Stop that timed out: nothing waits for a resume.
    paused_ = false;
    interruption_->Raise();
  }
  wakeup_.notify_all();
  ticked_.notify_all();
  ticker_.join();
  std::unique_lock lock(mutex_);
  // A thread that was only waiting ends at once; one stuck in a call of the
  // output keeps using the queue, so both stay as they are until the
  // process ends.
  if (abandoned_ && !stopped_.wait_for(lock, kAbandonedEnd, [this] { return ended_; })) {
    lock.unlock();
    thread_.detach();
    return;
  }
  lock.unlock();
  // Let go by its owner from its own last report: the thread is past its
  // last use of the queue, and cannot wait for itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

// Ends the wait of a write or a drain a tick after it began, so that the
// writer asks the output again.
void SegmentQueue::Tick() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ticked_.wait(lock, [this] { return tickTarget_ || tickerEnds_; });
    if (!tickTarget_) return;
    const std::shared_ptr<output::Interruption> target = std::move(tickTarget_);
    lock.unlock();
    std::this_thread::sleep_for(kTick);
    target->Raise();
    lock.lock();
  }
}

void SegmentQueue::Enqueue(QueuedSegment segment) {
  std::vector<QueuedSegment> one;
  one.push_back(std::move(segment));
  EnqueueAll(std::move(one));
}

void SegmentQueue::EnqueueAll(std::vector<QueuedSegment> segments) {
  {
    const std::lock_guard lock(mutex_);
    if (ended_ || finishing_) return;
    for (QueuedSegment& segment : segments) {
      Entry entry;
      entry.token = segment.token;
      entry.open = std::move(segment.open);
      entry.source = std::move(segment.source);
      entry.length = segment.frames;
      entry.mediaName = std::move(segment.mediaName);
      entries_.push_back(std::move(entry));
    }
    if (settling_) interruption_->Raise();
  }
  wakeup_.notify_all();
}

std::size_t SegmentQueue::Waiting() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(),
                    [](const Entry& entry) { return entry.state == State::kWaiting; }));
}

void SegmentQueue::Stop(std::chrono::milliseconds timeout) noexcept {
  std::unique_lock lock(mutex_);
  if (ended_ || abandoned_) return;
  pausing_ = false;
  AwaitStop(lock, timeout);
}

std::optional<QueuePosition> SegmentQueue::Pause(std::chrono::milliseconds timeout) noexcept {
  std::unique_lock lock(mutex_);
  if (ended_ || abandoned_ || paused_) return std::nullopt;
  // A pause is a stop that keeps what it cuts (see Cut).
  if (!stopRequested_) pausing_ = true;
  pausedAt_.reset();
  if (!AwaitStop(lock, timeout)) return std::nullopt;
  return pausedAt_;
}

bool SegmentQueue::AwaitStop(std::unique_lock<std::mutex>& lock,
                             std::chrono::milliseconds timeout) {
  const std::uint64_t handled = stopsHandled_;
  stopRequested_ = true;
  interruption_->Raise();
  wakeup_.notify_all();
  if (stopped_.wait_for(lock, timeout, [&] { return stopsHandled_ != handled || ended_; }))
    return true;
  abandoned_ = true;
  return false;
}

std::optional<QueuePosition> SegmentQueue::Resume(std::uint64_t backFrames) {
  std::optional<QueuePosition> position;
  {
    const std::lock_guard lock(mutex_);
    if (!paused_) return std::nullopt;
    paused_ = false;
    const auto paused = std::find_if(entries_.begin(), entries_.end(), [](const Entry& entry) {
      return entry.state == State::kPaused;
    });
    if (paused == entries_.end()) return std::nullopt;
    Entry& entry = *paused;
    // Paused before any of it was heard: it starts as any other, unfaded.
    const bool heard = entry.frames > 0;
    // The frames before the pause are no longer at hand: the source is
    // opened again and read up to the frame to go on from.
    if (backFrames > 0 && entry.frames > 0 && entry.open) {
      entry.frames -= std::min(backFrames, entry.frames);
      entry.unheard.clear();
      entry.source.reset();
      entry.sourceKept = false;
    }
    entry.state = State::kWaiting;
    entry.resumed = heard;
    position = QueuePosition{entry.token, entry.frames};
  }
  wakeup_.notify_all();
  return position;
}

bool SegmentQueue::Paused() const {
  const std::lock_guard lock(mutex_);
  return paused_;
}

std::optional<QueuePosition> SegmentQueue::Position() const {
  const std::lock_guard lock(mutex_);
  const std::uint64_t heard = HeardNow();
  for (const Entry& entry : entries_) {
    switch (entry.state) {
      case State::kFailed:
      case State::kDropped:
        continue;
      case State::kWaiting:
      case State::kPaused:
        return QueuePosition{entry.token, entry.frames};
      case State::kWritten:
      case State::kCut:
        if (heard >= entry.endOutput) continue;
        [[fallthrough]];
      case State::kPlaying:
        return QueuePosition{
            entry.token, std::clamp(heard, entry.firstOutput, entry.firstOutput + entry.frames) -
                             entry.firstOutput};
    }
  }
  return std::nullopt;
}

void SegmentQueue::Finish() {
  {
    const std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wakeup_.notify_all();
}

std::chrono::nanoseconds SegmentQueue::TimeStillNeeded() const {
  std::uint64_t unwritten = 0;
  for (const Entry& entry : entries_) {
    if ((entry.state == State::kWaiting || entry.state == State::kPlaying) && entry.length)
      unwritten += *entry.length - std::min(*entry.length, entry.frames);
  }
  return FramesToTime(unwritten + bufferFrames_) + kStopMargin;
}

// Waits as long as the output makes progress, so that a slow machine, or a
// sink that holds seconds of sound, is not taken for a dead device.
bool SegmentQueue::WaitUntilEnded() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A thread that ended on a stall has abandoned the output, but it has
    // ended: its failure tells the rest.
    if (ended_) return true;
    if (abandoned_) return false;
    const std::uint64_t before = progress_;
    if (stopped_.wait_for(lock, TimeStillNeeded(), [this] { return ended_; })) return true;
    if (progress_ == before) {
      // No call into the output here: one that stopped playing may block
      // every call for ever.
      abandoned_ = true;
      interruption_->Raise();
      return false;
    }
  }
}

std::vector<QueueReport> SegmentQueue::TakeReports() {
  std::vector<QueueReport> reports;
  const std::lock_guard lock(mutex_);
  const std::uint64_t heard = HeardNow();
  while (!entries_.empty()) {
    Entry& entry = entries_.front();
    if (entry.state == State::kFailed) {
      reports.push_back({QueueReport::Kind::kFailed, entry.token, 0, entry.failure});
      entries_.pop_front();
      continue;
    }
    const bool sounded =
        entry.state == State::kWritten || entry.state == State::kCut ||
        ((entry.state == State::kPlaying || entry.state == State::kPaused) && entry.frames > 0);
    // A segment of no frames starts and ends where it stands.
    if (sounded && !entry.startReported &&
        (heard > entry.firstOutput || (entry.frames == 0 && heard >= entry.firstOutput))) {
      reports.push_back({QueueReport::Kind::kStarted, entry.token, 0, {}});
      entry.startReported = true;
    }
    const bool final = entry.state == State::kWritten || entry.state == State::kCut ||
                       entry.state == State::kDropped;
    if (!final || heard < entry.endOutput) break;
    const bool ended = entry.state == State::kWritten;
    reports.push_back({ended ? QueueReport::Kind::kEnded : QueueReport::Kind::kStopped, entry.token,
                       entry.frames, ended ? entry.failure : std::string()});
    entries_.pop_front();
  }
  return reports;
}

bool SegmentQueue::ReportsPending() const {
  const std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& entry) {
    const bool going = entry.state == State::kPlaying || entry.state == State::kPaused;
    return entry.state != State::kWaiting && (!going || (!entry.startReported && entry.frames > 0));
  });
}

bool SegmentQueue::Busy() const {
  const std::lock_guard lock(mutex_);
  return !entries_.empty();
}

bool SegmentQueue::Ended() const {
  const std::lock_guard lock(mutex_);
  return ended_;
}

bool SegmentQueue::Abandoned() const {
  const std::lock_guard lock(mutex_);
  return abandoned_;
}

std::exception_ptr SegmentQueue::Failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

bool SegmentQueue::Stalled() const {
  const std::lock_guard lock(mutex_);
  return stalled_;
}

QueueRemains SegmentQueue::TakeUnheard() {
  {
    const std::lock_guard lock(mutex_);
    if (!ended_ || !failure_) return {};
  }
  QueueRemains remains{TakeReports(), {}};
  const std::lock_guard lock(mutex_);
  const std::uint64_t heard = HeardNow();
  for (Entry& entry : entries_) {
    const auto report = [&](QueueReport::Kind kind, std::uint64_t frames) {
      remains.reports.push_back({kind, entry.token, frames, entry.failure});
    };
    switch (entry.state) {
      case State::kFailed:
        report(QueueReport::Kind::kFailed, 0);
        break;
      case State::kCut:
      case State::kDropped:
      case State::kPaused:
        report(QueueReport::Kind::kStopped, entry.frames);
        break;
      case State::kWaiting:
      case State::kPlaying:
      case State::kWritten: {
        const std::uint64_t frames =
            heard > entry.firstOutput ? std::min(heard - entry.firstOutput, entry.frames) : 0;
        if (entry.state != State::kWaiting && (frames > 0 || entry.startReported)) {
          entry.failure.clear();
          if (!entry.startReported) report(QueueReport::Kind::kStarted, 0);
          report(QueueReport::Kind::kStopped, frames);
          break;
        }
        remains.segments.push_back(
            {entry.token, std::move(entry.open), nullptr, entry.length, entry.mediaName});
        break;
      }
    }
  }
  entries_.clear();
  return remains;
}

// The output's last answer, moved on by the time since, never past what was
// written: after the last frame the output plays nothing more.
// While the last frames play out, the drain tells when they have been heard
// better than the output's answers can: the last frame waits for it.
std::uint64_t SegmentQueue::HeardNow() const {
  if (drained_) return framesWritten_;
  const std::uint64_t audible =
      settling_ && framesWritten_ > 0 ? framesWritten_ - 1 : framesWritten_;
  return std::min(audible, heardFrames_);
}

// A report waits for the output: a segment written whose start or end has
// not been reported yet. Only the segments ahead of the waiting ones count.
bool SegmentQueue::ReportAwaited() const {
  for (const Entry& entry : entries_) {
    if (entry.state == State::kWaiting || entry.state == State::kPaused) return false;
    if (entry.state == State::kWritten) {
      // The last frames playing out: only the drain tells when they have
      // been heard (HeardNow), so asking the output meanwhile would only
      // interrupt the drain.
      const bool drainTells = settling_ && entry.endOutput >= framesWritten_ &&
                              (entry.startReported || heardFrames_ > entry.firstOutput);
      if (!drainTells) return true;
      continue;
    }
    // Once the output has said the start was heard, the report is due and
    // waits only for TakeReports.
    if (entry.state == State::kPlaying && !entry.startReported && entry.frames > 0 &&
        heardFrames_ <= entry.firstOutput)
      return true;
  }
  return false;
}

// None behind a paused segment: they wait for it.
SegmentQueue::Entry* SegmentQueue::FirstWaiting() {
  const auto waiting = std::find_if(entries_.begin(), entries_.end(), [](const Entry& entry) {
    return entry.state == State::kWaiting || entry.state == State::kPaused;
  });
  return waiting == entries_.end() || waiting->state == State::kPaused ? nullptr : &*waiting;
}

std::shared_ptr<output::Interruption> SegmentQueue::CurrentInterruption() {
  if (interruption_->Raised() && !stopRequested_)
    interruption_ = std::make_shared<output::Interruption>();
  if (ReportAwaited()) {
    tickTarget_ = interruption_;
    ticked_.notify_all();
  }
  return interruption_;
}

template <typename Action>
auto SegmentQueue::CallOutput(Action action) {
  {
    // Given up by WaitUntilEnded or Stop: the output is taken for stuck.
    const std::lock_guard lock(mutex_);
    if (abandoned_) throw DeviceStalled(StoppedPlaying(output_->Name()));
  }
  try {
    return action();
  } catch (const output::OutputStalled&) {
    throw DeviceStalled(StoppedPlaying(output_->Name()));
  } catch (...) {
    output::RethrowWithContext("audio device '" + output_->Name() + "' lost");
  }
}

void SegmentQueue::Run() {
  output::RaiseToRealTimePriority();
  std::exception_ptr failure;
  bool stalled = false;
  try {
    Work();
  } catch (const DeviceStalled&) {
    // An output that stalled may block any further call for ever: it is
    // left alone, as its contract asks.
    failure = std::current_exception();
    stalled = true;
  } catch (...) {
    failure = std::current_exception();
    output_->Drop();
  }
  {
    const std::lock_guard lock(mutex_);
    failure_ = failure;
    stalled_ = stalled;
    // Nor may the output be closed: closing a stream of a hung server can
    // block as well (ALSA's pipewire plugin does).
    if (stalled) abandoned_ = true;
    ended_ = true;
  }
  stopped_.notify_all();
  // The owner may let the queue go from this report, which then ends on
  // this thread: nothing of the queue is used after it, not even the
  // handler that is running.
  if (const std::function<void()> onChange = onChange_) onChange();
}

void SegmentQueue::Work() {
  const std::size_t block = std::max<std::size_t>(output_->BlockFrames(), 1);
  decoded_.resize(block * kOutputChannels);
  samples_.resize(block * kOutputChannels);
  // Enough for every frame the output may take back, and the fade after them.
  history_ = FrameHistory(output_->BufferFrames() + block + kFadeFrames);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopRequested_) {
      lock.unlock();
      Cut({}, nullptr);
      lock.lock();
      continue;
    }
    Entry* entry = FirstWaiting();
    if (entry == nullptr) {
      if (!drained_) {
        lock.unlock();
        Settle();
        lock.lock();
        continue;
      }
      if (finishing_ && !paused_) return;
      wakeup_.wait(lock, [this] {
        return stopRequested_ || (finishing_ && !paused_) || FirstWaiting() != nullptr;
      });
      continue;
    }
    entry->state = State::kPlaying;
    // A resumed segment's frames so far lie before the frames written now.
    entry->firstOutput = framesWritten_ - entry->frames;
    std::unique_ptr<Source> source = std::move(entry->source);
    const std::string mediaName = entry->mediaName;
    lock.unlock();
    NameMedia(mediaName);
    Play(*entry, std::move(source));
    lock.lock();
  }
}

void SegmentQueue::NameMedia(const std::string& name) {
  if (name.empty() || name == mediaName_) return;
  mediaName_ = name;
  try {
    CallOutput([&] { output_->SetMediaName(name); });
  } catch (const DeviceStalled&) {
    throw;
  } catch (const std::exception&) {
    // Only the mixers' display misses it; a server that is gone makes the
    // writes fail next.
  }
}

std::size_t SegmentQueue::ReadFrames(Reader& reader, std::span<std::int16_t> samples) {
  if (reader.offset < reader.unheard.size()) {
    const std::size_t count = std::min(samples.size(), reader.unheard.size() - reader.offset);
    std::copy_n(reader.unheard.begin() + static_cast<std::ptrdiff_t>(reader.offset), count,
                samples.begin());
    reader.offset += count;
    return count / kOutputChannels;
  }
  if (!reader.source || reader.remaining == 0) return 0;
  const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(
      std::min(samples.size(), decoded_.size()) / kOutputChannels, reader.remaining));
  const std::size_t read = reader.source->Read(decoded_.data(), frames);
  ConvertToSixteenBit(std::span(decoded_).first(read * kOutputChannels),
                      samples.first(read * kOutputChannels));
  reader.remaining -= read;
  return read;
}

void SegmentQueue::Play(Entry& entry, std::unique_ptr<Source> source) {
  Reader reader;
  bool fadeIn = false;
  bool sourceKept = false;
  {
    const std::lock_guard lock(mutex_);
    reader.unheard = std::move(entry.unheard);
    entry.unheard.clear();
    fadeIn = entry.resumed;
    sourceKept = entry.sourceKept;
    entry.resumed = false;
    entry.sourceKept = false;
  }
  // The segment's frame the source is to be read from: after those heard
  // and those kept unheard, when a pause came before.
  const std::uint64_t sourceFrame = entry.frames + reader.unheard.size() / kOutputChannels;
  reader.remaining = entry.length ? *entry.length - std::min(*entry.length, sourceFrame)
                                  : std::numeric_limits<std::uint64_t>::max();
  if (!source && (sourceFrame == 0 || reader.remaining > 0)) {
    try {
      source = entry.open();
    } catch (const std::exception& error) {
      {
        const std::lock_guard lock(mutex_);
        entry.state = State::kFailed;
        entry.failure = error.what();
      }
      Notify();
      return;
    }
  }
  std::string stoppedDecoding;
  if (source && !sourceKept && sourceFrame > 0 && reader.remaining > 0)
    stoppedDecoding = Skip(*source, sourceFrame);
  reader.source = std::move(source);
  std::size_t fadedIn = fadeIn ? 0 : kFadeFrames;
  bool first = true;
  while (stoppedDecoding.empty()) {
    std::size_t read = 0;
    try {
      read = ReadFrames(reader, samples_);
    } catch (const DecodingStopped& stopped) {
      // Every frame before was delivered: the segment ends there, heard to
      // its last frame like any other.
      stoppedDecoding = stopped.what();
    }
    if (read == 0) break;
    const std::span<std::int16_t> chunk(samples_.data(), read * kOutputChannels);
    if (fadedIn < kFadeFrames) {
      ApplyFadeIn(chunk, fadedIn, kFadeFrames);
      fadedIn += read;
    }
    // A tick ends a write early; what is left of the block follows.
    std::span<const std::int16_t> unwritten = chunk;
    while (!unwritten.empty()) {
      std::shared_ptr<output::Interruption> interruption;
      {
        const std::lock_guard lock(mutex_);
        if (stopRequested_) break;
        interruption = CurrentInterruption();
      }
      const std::size_t written = Write(unwritten, interruption.get());
      {
        const std::lock_guard lock(mutex_);
        entry.frames += written;
      }
      unwritten = unwritten.subspan(written * kOutputChannels);
      UpdateHeard();
    }
    if (!unwritten.empty()) {
      Cut(unwritten, &reader);
      return;
    }
    if (first) {
      first = false;
      Notify();
      // Opened while this segment plays, so that the next one follows it
      // without a wait.
      OpenNextSource();
    }
  }
  std::unique_lock lock(mutex_);
  if (stopRequested_) {
    lock.unlock();
    Cut({}, &reader);
    return;
  }
  entry.state = State::kWritten;
  entry.endOutput = entry.firstOutput + entry.frames;
  entry.failure = std::move(stoppedDecoding);
  lock.unlock();
  Notify();
}

void SegmentQueue::Notify() {
  if (onChange_) onChange_();
}

void SegmentQueue::OpenNextSource() {
  SourceOpener open;
  {
    const std::lock_guard lock(mutex_);
    Entry* next = FirstWaiting();
    if (next == nullptr || next->source || !next->open) return;
    open = next->open;
  }
  std::unique_ptr<Source> source;
  try {
    source = open();
  } catch (const std::exception&) {
    // Tried again when its turn comes, which reports the failure.
    return;
  }
  const std::lock_guard lock(mutex_);
  // Only this thread takes segments from the queue or drops them, so the
  // first waiting one is still the one opened.
  if (Entry* next = FirstWaiting(); next != nullptr && !next->source)
    next->source = std::move(source);
}

std::size_t SegmentQueue::Write(std::span<const std::int16_t> samples,
                                const output::Interruption* interruption) {
  const std::size_t written = CallOutput([&] { return output_->Write(samples, interruption); });
  history_.Append(samples.first(written * kOutputChannels));
  const std::lock_guard lock(mutex_);
  // Until the output answers again, nothing after the drain has been heard.
  if (written > 0 && drained_) heardFrames_ = framesWritten_;
  framesWritten_ += written;
  if (written > 0) {
    drained_ = false;
    ++progress_;
  }
  return written;
}

void SegmentQueue::UpdateHeard() {
  const std::uint64_t heard = CallOutput([this] { return output_->FramesHeard(); });
  const std::lock_guard lock(mutex_);
  if (heard != heardFrames_) ++progress_;
  heardFrames_ = heard;
}

// Nothing more to write: the output plays what it holds, and a segment
// queued meanwhile interrupts the wait and follows the frames still held.
void SegmentQueue::Settle() {
  std::shared_ptr<output::Interruption> interruption;
  {
    const std::lock_guard lock(mutex_);
    settling_ = true;
    interruption = CurrentInterruption();
    if (FirstWaiting() != nullptr || stopRequested_) interruption->Raise();
  }
  const bool drained = CallOutput([&] { return output_->Drain(interruption.get()); });
  if (drained && pauseWhenIdle_) CallOutput([this] { output_->Pause(); });
  UpdateHeard();
  const std::lock_guard lock(mutex_);
  settling_ = false;
  if (drained) {
    drained_ = true;
    ++progress_;
  }
}

// Reads and drops the first `frames` frames of a source opened again (a
// resume further back). Returns why decoding stopped before, if it did.
std::string SegmentQueue::Skip(Source& source, std::uint64_t frames) {
  while (frames > 0) {
    std::size_t read = 0;
    try {
      read = source.Read(decoded_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                              decoded_.size() / kOutputChannels, frames)));
    } catch (const DecodingStopped& stopped) {
      return stopped.what();
    }
    if (read == 0) break;
    frames -= read;
  }
  return {};
}

// The fade is made of the frames that would have been heard next, so that
// the sound goes on smoothly into it: first those the output took back,
// then those of the block the stop cut, then new ones of the segment's
// reader. A pause keeps the frames after the fade (see PauseEntries).
void SegmentQueue::Cut(std::span<const std::int16_t> unwritten, Reader* reader) {
  bool pausing = false;
  {
    const std::lock_guard lock(mutex_);
    pausing = pausing_;
  }
  const std::uint64_t given = output_->FramesWritten();
  const std::uint64_t kept = std::min(given, CallOutput([this] { return output_->TakeBack(); }));
  // What the output holds no more, in the order it would have been heard.
  std::vector<std::int16_t> held(static_cast<std::size_t>(given - kept) * kOutputChannels);
  held.resize(history_.Copy(kept, static_cast<std::size_t>(given - kept), held) * kOutputChannels);
  history_.TakeBackTo(kept);
  held.insert(held.end(), unwritten.begin(), unwritten.end());
  const std::uint64_t heldFrames = held.size() / kOutputChannels;
  std::uint64_t fromReader = 0;
  if (reader != nullptr) {
    fromReader = (reader->unheard.size() - reader->offset) / kOutputChannels;
    if (reader->source) fromReader += std::min<std::uint64_t>(reader->remaining, kFadeFrames);
  }
  const auto total =
      static_cast<std::size_t>(std::min<std::uint64_t>(kFadeFrames, heldFrames + fromReader));
  std::vector<std::int16_t> fade(total * kOutputChannels);
  std::size_t filled = static_cast<std::size_t>(std::min<std::uint64_t>(total, heldFrames));
  std::copy_n(held.begin(), filled * kOutputChannels, fade.begin());
  while (reader != nullptr && filled < total) {
    std::size_t read = 0;
    try {
      read = ReadFrames(*reader, std::span(fade).subspan(filled * kOutputChannels));
    } catch (const DecodingStopped&) {
      // The fade ends with the frames there are; the stop is what is reported.
    }
    if (read == 0) break;
    filled += read;
  }
  const std::span<std::int16_t> sounding = std::span(fade).first(filled * kOutputChannels);
  ApplyFadeOut(sounding, 0, total);
  {
    const std::lock_guard lock(mutex_);
    framesWritten_ = kept;
  }
  if (!sounding.empty()) Write(sounding, nullptr);
  const std::uint64_t silent = kept + filled;
  {
    const std::lock_guard lock(mutex_);
    if (pausing) {
      PauseEntries(kept, silent, held, reader);
    } else {
      StopEntries(kept, silent);
    }
  }
  if (!drained_) {
    CallOutput([this] { return output_->Drain(nullptr); });
    if (pauseWhenIdle_) CallOutput([this] { output_->Pause(); });
  }
  const std::lock_guard lock(mutex_);
  drained_ = true;
  heardFrames_ = framesWritten_;
  // A stop that came while the pause was made is handled next, as a stop
  // of what was paused.
  if (pausing && !pausing_) return;
  stopRequested_ = false;
  pausing_ = false;
  interruption_ = std::make_shared<output::Interruption>();
  ++stopsHandled_;
  stopped_.notify_all();
}

// A stop: what plays is cut where the fade ends, at output frame `silent`,
// and the rest dropped.
void SegmentQueue::StopEntries(std::uint64_t kept, std::uint64_t silent) {
  bool landed = false;
  paused_ = false;
  pausedAt_.reset();
  for (Entry& entry : entries_) {
    // Paused, or resumed and not written yet: heard up to its frames.
    if (entry.state == State::kPaused || (entry.state == State::kWaiting && entry.resumed)) {
      landed = true;
      entry.state = State::kCut;
      entry.endOutput = silent;
      entry.source.reset();
      entry.unheard = {};
      continue;
    }
    if (entry.state == State::kWaiting) {
      entry.source.reset();
      entry.unheard = {};
      entry.state = State::kDropped;
      entry.frames = 0;
      entry.endOutput = silent;
      continue;
    }
    if (entry.state != State::kPlaying && entry.state != State::kWritten) continue;
    const std::uint64_t end = entry.firstOutput + entry.frames;
    if (entry.state == State::kWritten && end <= kept) continue;
    if (!landed && entry.firstOutput <= kept) {
      // The fade of a segment written in full may run on into the frames
      // of those after it, which are not its own.
      const std::uint64_t last = entry.state == State::kPlaying ? silent : std::min(silent, end);
      landed = true;
      entry.state = State::kCut;
      entry.frames = last - entry.firstOutput;
    } else {
      entry.state = State::kDropped;
      entry.frames = 0;
    }
    entry.endOutput = silent;
  }
}

// A pause: the first segment not heard to its end keeps the frames after
// the fade, which ends at output frame `silent`; those written after it are
// played again from their first frame. `held` holds the frames from output
// frame `kept` on that were written or about to be, `reader` (when given)
// is what the segment being written reads on from.
void SegmentQueue::PauseEntries(std::uint64_t kept, std::uint64_t silent,
                                const std::vector<std::int16_t>& held, Reader* reader) {
  const std::uint64_t heldEnd = kept + held.size() / kOutputChannels;
  pausedAt_.reset();
  for (Entry& entry : entries_) {
    const bool written = entry.state == State::kPlaying || entry.state == State::kWritten;
    if (!written && entry.state != State::kWaiting) continue;
    if (entry.state == State::kWritten && entry.firstOutput + entry.frames <= kept) continue;
    if (written) {
      const bool current = entry.state == State::kPlaying;
      const std::uint64_t end = current ? heldEnd : entry.firstOutput + entry.frames;
      // Where it goes on: after the fade, or from its start when behind
      // the paused one.
      std::uint64_t from = entry.firstOutput;
      if (!pausedAt_) from = std::max(silent, entry.firstOutput);
      if (!current) {
        from = std::min(from, end);
        entry.length = entry.frames;
      }
      entry.unheard.clear();
      if (from < std::min(end, heldEnd)) {
        entry.unheard.assign(
            held.begin() + static_cast<std::ptrdiff_t>((from - kept) * kOutputChannels),
            held.begin() +
                static_cast<std::ptrdiff_t>((std::min(end, heldEnd) - kept) * kOutputChannels));
      }
      if (current && reader != nullptr) {
        entry.unheard.insert(entry.unheard.end(),
                             reader->unheard.begin() + static_cast<std::ptrdiff_t>(reader->offset),
                             reader->unheard.end());
        entry.source = std::move(reader->source);
        entry.sourceKept = true;
      }
      entry.frames = from - entry.firstOutput;
      entry.state = State::kWaiting;
    }
    if (!pausedAt_) {
      entry.state = State::kPaused;
      pausedAt_ = QueuePosition{entry.token, entry.frames};
    }
  }
  paused_ = pausedAt_.has_value();
}

}  // namespace audio
