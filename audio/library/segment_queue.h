// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/library/fade.h"
#include "audio/library/segment.h"
#include "audio/output/interruption.h"
#include "audio/output/output.h"
#include "audio/signal/source.h"

namespace audio {

/// One segment for SegmentQueue::Enqueue.
struct QueuedSegment {
  /// The caller's name for it, handed back in every report about it.
  std::uint64_t token = 0;
  /// Opens its source when `source` is empty by the time it is needed.
  SourceOpener open;
  /// Its source, already at its first frame, or empty: opened by `open`
  /// shortly before it plays, so that a long queue holds no open files.
  std::unique_ptr<Source> source;
  /// Its length in frames; empty: to the source's end.
  std::optional<std::uint64_t> frames;
  /// What the server's mixers show while it plays (the file's name), set
  /// when it starts being written; empty: the name stays as it was.
  std::string mediaName = {};
};

/// Where a segment stands: the one SegmentQueue::Pause paused, the one
/// Resume goes on with, the one SegmentQueue::Position finds playing.
struct QueuePosition {
  std::uint64_t token = 0;
  /// Its frames heard so far (the fade included), or the frame it goes on
  /// from: a frame of the segment, counted from its first.
  std::uint64_t frames = 0;
  friend bool operator==(const QueuePosition&, const QueuePosition&) = default;
};

/// What SegmentQueue::TakeReports tells about a segment.
struct QueueReport {
  enum class Kind {
    /// Its first frame has been heard.
    kStarted,
    /// Its last frame has been heard; `frames` were played. A `message`
    /// says why decoding stopped before the segment's end (what
    /// DecodingStopped said): the frames before that point were played.
    kEnded,
    /// It was cut by Stop after `frames` (the fade included), or dropped
    /// from the queue (0).
    kStopped,
    /// Its source could not be opened when its turn came: `message`.
    kFailed,
  };
  Kind kind = Kind::kStarted;
  std::uint64_t token = 0;
  std::uint64_t frames = 0;
  std::string message;
  friend bool operator==(const QueueReport&, const QueueReport&) = default;
};

/// What SegmentQueue::TakeUnheard hands back of a queue whose output failed.
struct QueueRemains {
  /// The reports still due, in order: those TakeReports would give, then a
  /// kStopped for each segment heard in part (its frames heard, as the
  /// output last said), a kStopped for one already cut or dropped, and a
  /// kFailed for one that could not be opened.
  std::vector<QueueReport> reports;
  /// The segments of which nothing was heard (queued, or written but not
  /// yet heard), in order, their sources closed: for a queue on another
  /// output, which opens them again by their `open`.
  std::vector<QueuedSegment> segments;
};

/// The one writer of the outputs: segments played one after another on one
/// open output, frame for frame:
/// no gap, no overlap and no fade between segments that are queued before
/// the one ahead of them has been written. A thread of the queue's own
/// writes them; while nothing is queued the output is drained and then
/// written nothing (the server pauses it), and a segment queued then is
/// written at once.
///
/// Each segment's first and last frame have a place on the output; a
/// report comes once the output says that frame has been heard (by its
/// latency). While a report waits for that, the queue's thread asks the
/// output every 4 ms (a second thread ends its wait for the output that
/// often); otherwise it wakes only when the output wants frames. The last
/// frame before the queue runs empty is reported once the drain says it
/// has been heard. Every method is thread-safe.
///
/// An output that stalls (output::OutputStalled: its server stopped
/// answering, or its clock stopped) is called no more: the thread ends on
/// "audio device 'NAME' lost: it stopped playing". Any other failure of the
/// output drops what it holds and ends the thread with the failure, the
/// output's name in front ("audio device 'NAME' lost: ...").
class SegmentQueue {
 public:
  /// Plays on `output`, which it keeps open until destroyed. `onChange` is
  /// called on the queue's thread whenever a report may soon be due (see
  /// ReportsPending) and when the thread ends (failure or Finish); it may
  /// call TakeReports and the queue's questions (Busy, Ended, Failure, ...),
  /// nothing else; once Ended, it may also destroy the queue. With `pauseWhenIdle` the output is
  /// paused (Output::Pause) each time the queue has run empty and been heard.
  SegmentQueue(std::shared_ptr<output::Output> output, std::function<void()> onChange,
               bool pauseWhenIdle = false);
  /// Stops (see Stop) and waits for the queue's thread, unless it is stuck
  /// in a call of the output (then it is left running).
  ~SegmentQueue();
  SegmentQueue(const SegmentQueue&) = delete;
  SegmentQueue& operator=(const SegmentQueue&) = delete;

  /// Queues `segment` behind those queued before. Does nothing once the
  /// queue has ended.
  void Enqueue(QueuedSegment segment);
  /// Queues `segments` in their order behind those queued before, all at
  /// once: the writer finds none of them missing behind the one it writes,
  /// so that they follow each other frame for frame however short they are.
  /// Does nothing once the queue has ended.
  void EnqueueAll(std::vector<QueuedSegment> segments);

  /// How many segments are queued and not yet being written.
  std::size_t Waiting() const;

  /// Fades out what plays over kFadeFrames from the first frame the output
  /// can still take back, and drops every segment queued; the output stays
  /// open, and segments queued after Stop has returned play as usual.
  /// Returns once the fade has been heard, or after `timeout` (then the
  /// queue's thread is taken to be stuck in the output).
  void Stop(std::chrono::milliseconds timeout) noexcept;

  /// Fades out what plays as Stop does, but keeps it and every segment
  /// queued behind it: the segment being heard (or, when none is, the next
  /// one) is paused after the frames heard, the fade included, and nothing
  /// is written until Resume or Stop. Returns it and those frames once the
  /// fade has been heard; nothing when no segment is left to play, when
  /// already paused, or after `timeout` (as Stop). While paused the output
  /// idles as after the last segment (paused too with `pauseWhenIdle`).
  std::optional<QueuePosition> Pause(std::chrono::milliseconds timeout) noexcept;

  /// Goes on with the paused segment from its first frame not heard, or
  /// `backFrames` before it (never before the segment's first frame), with
  /// a fade-in of kFadeFrames; returns it and the frame it goes on from.
  /// Nothing when not paused. Going back opens the segment's source again
  /// and reads it up to that frame (a segment queued without `open` goes on
  /// where it paused). One paused before any of it was heard starts as if
  /// never paused, without a fade-in.
  std::optional<QueuePosition> Resume(std::uint64_t backFrames = 0);

  /// Whether a segment is paused (Pause, and no Resume or Stop since).
  bool Paused() const;

  /// The segment heard now and its frames heard, as the output last said
  /// (the paused one: its frames heard before the pause); 0 for one queued
  /// whose first frame has not been heard yet. Nothing when no segment is
  /// left to play.
  std::optional<QueuePosition> Position() const;

  /// No more segments will come: the queue's thread ends once what is
  /// queued has been heard. A paused queue waits for Resume or Stop first.
  void Finish();

  /// After Finish: waits until the queue's thread has ended, for as long as
  /// it makes progress (frames written or heard): at most the time of the
  /// frames still to write and of the output's buffer, plus 2 s, at a time.
  /// Returns false when the thread made none in that time: it is stuck in a
  /// call of the output, and the queue is abandoned (see Abandoned).
  bool WaitUntilEnded();

  /// The reports that have become due since the last call, in the order of
  /// the segments (each segment's kStarted before its end).
  std::vector<QueueReport> TakeReports();

  /// Whether some segment has not had its last report yet.
  bool Busy() const;
  /// Whether a report waits only for its frame to be heard (or is due):
  /// while none does, TakeReports need not be called until `onChange`.
  bool ReportsPending() const;
  /// Whether the queue's thread has ended: after Finish, or on a failure.
  bool Ended() const;
  /// Whether a Stop timed out or WaitUntilEnded gave up (the queue's thread
  /// is stuck in a call of the output), or the output stalled: the queue,
  /// which holds the output, must then live until the process ends.
  bool Abandoned() const;
  /// What made the output fail ("audio device 'NAME' lost: ..."), once the
  /// thread has ended on it; empty otherwise.
  std::exception_ptr Failure() const;
  /// Whether the output stalled: nothing may call it any more.
  bool Stalled() const;

  /// Once the thread has ended on a failure of the output (Failure): every
  /// segment still held, as reports and as segments to queue again (see
  /// QueueRemains); the queue holds none after it. Calls no output. Empty
  /// while the thread runs.
  QueueRemains TakeUnheard();

 private:
  enum class State { kWaiting, kPlaying, kWritten, kCut, kDropped, kFailed, kPaused };
  /// What a segment is read from: frames decoded before and not yet heard
  /// (those a pause took back from the output), then its source.
  struct Reader {
    std::vector<std::int16_t> unheard;
    /// Samples of `unheard` read.
    std::size_t offset = 0;
    std::unique_ptr<Source> source;
    /// Frames still to read from `source`.
    std::uint64_t remaining = 0;
  };
  struct Entry {
    std::uint64_t token = 0;
    SourceOpener open;
    std::unique_ptr<Source> source;
    std::optional<std::uint64_t> length;
    std::string mediaName;
    State state = State::kWaiting;
    /// The output frame of its first frame, once it plays: after a resume,
    /// where that frame would have been had it played on.
    std::uint64_t firstOutput = 0;
    /// Its frames written (kCut, kPaused: heard, the fade included; after a
    /// resume: counted from its first frame, those before it included).
    std::uint64_t frames = 0;
    /// kPaused, or resumed and waiting: the samples decoded after frame
    /// `frames` and not heard, which `source` follows.
    std::vector<std::int16_t> unheard;
    /// Resumed after some of it was heard: goes on with a fade-in.
    bool resumed = false;
    /// `source` is the one a pause kept, at the frame after `unheard`
    /// rather than at the segment's first frame.
    bool sourceKept = false;
    /// The output frame after which it has been heard in full, once final.
    std::uint64_t endOutput = 0;
    bool startReported = false;
    /// kFailed: why it could not be opened; kWritten: why decoding stopped
    /// before its end, if it did.
    std::string failure;
  };
  void Run();
  void Notify();
  void Tick();
  void Work();
  void Play(Entry& entry, std::unique_ptr<Source> source);
  void Cut(std::span<const std::int16_t> unwritten, Reader* reader);
  void StopEntries(std::uint64_t kept, std::uint64_t silent);
  void PauseEntries(std::uint64_t kept, std::uint64_t silent, const std::vector<std::int16_t>& held,
                    Reader* reader);
  std::string Skip(Source& source, std::uint64_t frames);
  std::size_t ReadFrames(Reader& reader, std::span<std::int16_t> samples);
  void NameMedia(const std::string& name);
  void Settle();
  void OpenNextSource();
  std::size_t Write(std::span<const std::int16_t> samples,
                    const output::Interruption* interruption);
  void UpdateHeard();
  template <typename Action>
  auto CallOutput(Action action);

  // These need the lock.
  /// Has the thread handle a stop (or a pause, as `pausing_` says) and
  /// waits until it has, for at most `timeout`: false when it has not, and
  /// the queue is then abandoned.
  bool AwaitStop(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
  Entry* FirstWaiting();
  std::uint64_t HeardNow() const;
  bool ReportAwaited() const;
  std::chrono::nanoseconds TimeStillNeeded() const;
  std::shared_ptr<output::Interruption> CurrentInterruption();

  std::shared_ptr<output::Output> output_;
  std::function<void()> onChange_;
  bool pauseWhenIdle_;
  // The writer's own.
  FrameHistory history_;
  std::vector<float> decoded_;
  std::vector<std::int16_t> samples_;

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  std::condition_variable stopped_;
  std::condition_variable ticked_;
  /// What the ticker raises a tick from now.
  std::shared_ptr<output::Interruption> tickTarget_;
  std::deque<Entry> entries_;
  std::uint64_t framesWritten_ = 0;
  /// The frames the output last said had been heard.
  std::uint64_t heardFrames_ = 0;
  /// The output's BufferFrames, asked once.
  std::size_t bufferFrames_ = 0;
  /// Counts the writes and the answers of the output that moved on.
  std::uint64_t progress_ = 0;
  /// Raised by Stop, and by Enqueue and Finish while the thread drains.
  std::shared_ptr<output::Interruption> interruption_;
  bool settling_ = false;
  bool drained_ = true;
  bool stopRequested_ = false;
  /// The stop asked for is a pause.
  bool pausing_ = false;
  bool paused_ = false;
  /// What the last pause paused.
  std::optional<QueuePosition> pausedAt_;
  /// The media name last given to the output.
  std::string mediaName_;
  std::uint64_t stopsHandled_ = 0;
  bool finishing_ = false;
  bool tickerEnds_ = false;
  bool ended_ = false;
  bool abandoned_ = false;
  bool stalled_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
  std::thread ticker_;
};

}  // namespace audio
