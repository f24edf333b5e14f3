// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/serve_player.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/exit_status.h"
#include "app/output_reopener.h"
#include "app/playable_file.h"
#include "app/run_player.h"
#include "audio/effects/effects.h"
#include "audio/format/frames.h"
#include "audio/library/repetition.h"
#include "audio/library/segment.h"
#include "audio/library/segment_queue.h"
#include "audio/output/open_output.h"
#include "framework/application.h"
#include "framework/error_report.h"
#include "framework/input_watch.h"
#include "framework/signals.h"
#include "framework/standard_output.h"
#include "framework/timer.h"
#include "request/playback_request.h"
#include "request/ticks.h"
#include "serve/command.h"
#include "serve/event.h"
#include "serve/line_splitter.h"

namespace app {
namespace {

using namespace std::chrono_literals;

/// The longest command line, in bytes: longer ones are refused unread.
constexpr std::size_t kLineLimit = 1 << 20;
/// How often, in ms, the events of what plays are looked for.
constexpr std::uint32_t kReportInterval = 2;
/// Queued segments whose files stay open from their command on; later ones
/// are opened again shortly before they play, so that a long queue holds
/// no descriptors.
constexpr std::size_t kOpenAhead = 2;
// A fade and a drain take about the buffer's time; past this the output is
// taken to be stuck.
constexpr auto kStopTimeout = 1s;
constexpr auto kSignalStopTimeout = 250ms;

// A request as the one-shot mode reads its joined command line, or as the
// fields --print-request prints.
request::PlaybackRequest RequestOf(const serve::Request& given) {
  request::PlaybackRequest request;
  if (const auto* text = std::get_if<std::string>(&given)) {
    const std::array<std::string, 1> arguments = {*text};
    request::ReadPlaybackRequest(arguments, request);
  } else {
    const auto& fields = std::get<serve::RequestFields>(given);
    request.dateiname = fields.path;
    request.start = fields.startTicks;
    request.dauer = fields.durationMs;
    request.endForm = fields.durationMs != 0 ? request::EndForm::kLength : request::EndForm::kNone;
  }
  request::CheckPlayable(request);
  CheckPlayableFile(request.dateiname);
  return request;
}

// The server's effects, with what the command's fields say instead.
audio::Effects EffectsOf(audio::Effects effects, const serve::EffectFields& fields) {
  if (fields.tempo) effects.tempo = *fields.tempo;
  if (fields.gainDecibels) effects.gainDecibels = *fields.gainDecibels;
  if (fields.loudness) effects.loudness = *fields.loudness;
  if (fields.replayGain) effects.replayGain = *fields.replayGain;
  return effects;
}

/// The server: commands from standard input, events to standard output,
/// the segments on one queue. On the loop's thread of its application.
class Server {
 public:
  Server(framework::Application& application, const audio::output::DeviceChoice& device,
         std::shared_ptr<audio::output::Output> output, bool pauseWhenIdle,
         const audio::Effects& effects, const audio::Repetition& repetition)
      : application_(application),
        effects_(effects),
        repetition_(repetition),
        device_(device),
        pauseWhenIdle_(pauseWhenIdle),
        queue_(NewQueue(std::move(output))),
        reporter_(application) {
    reporter_.SetInterval(kReportInterval);
    reporter_.SetOnTimer([this](framework::Timer&) { Report(); });
  }

  ~Server() {
    input_.reset();
    reopener_.reset();
    if (!queue_) return;
    queue_->Stop(kSignalStopTimeout);
    // A queue whose thread is stuck in a call of the output goes on using
    // it and the output: both live as long as the process.
    if (queue_->Abandoned()) static_cast<void>(queue_.release());
  }

  void Start() {
    Emit(serve::event::Ready());
    input_.emplace(
        application_,
        [this](std::span<const char> bytes) {
          splitter_.Append(bytes, [this](const serve::Line& line) { OnLine(line); });
        },
        [this] {
          splitter_.Finish([this](const serve::Line& line) { OnLine(line); });
          EndInput();
        });
  }

  /// From any thread (a signal's): fades out what plays.
  void StopSound(std::chrono::milliseconds timeout) noexcept {
    const std::lock_guard lock(queueSwap_);
    if (queue_) queue_->Stop(timeout);
  }

  int Status() const { return status_; }

 private:
  /// What a segment of the queue is of its request.
  struct Part {
    /// The caller's "id" of the request, as compact JSON text, or empty.
    std::string id;
    /// The request's number, counted from 1 in the order of the commands.
    std::uint64_t request = 0;
    audio::RepeatedPart part;
    /// Whether the request asked for repeats: its events name the repetition.
    bool numbered = false;
  };

  void OnLine(const serve::Line& line) {
    if (inputEnded_) return;
    if (line.tooLong) {
      Emit(serve::event::Error(
          {}, kBadRequest, "the command is longer than " + std::to_string(kLineLimit) + " bytes."));
      return;
    }
    try {
      const std::optional<serve::Command> command = serve::ParseCommand(line.text);
      if (command) std::visit([this](const auto& given) { Handle(given); }, *command);
    } catch (const serve::CommandError& error) {
      Emit(serve::event::Error(error.Id(), kBadRequest, framework::ReportedMessage(error.what())));
    }
  }

  void Handle(const serve::PlayCommand& command) {
    try {
      const request::PlaybackRequest request = RequestOf(command.request);
      // Opened now, so that a file that cannot be played is reported now;
      // the level is measured now too, so that the writer never waits for a
      // measurement when it opens the source again.
      audio::PreparedSegment segment = audio::PrepareRequestedSegment(
          request.dateiname, request::Ticks(request.start),
          std::chrono::milliseconds(request.dauer), EffectsOf(effects_, command.effects));
      if (Waiting() >= kOpenAhead) segment.source.reset();
      const std::string mediaName = std::filesystem::path(request.dateiname).filename().string();
      const std::uint64_t number = ++lastRequest_;
      const bool numbered = command.repeat.has_value() || repetition_.count > 1;
      // Each repetition, and each gap, is a segment of the queue of its own.
      std::vector<audio::QueuedSegment> parts = audio::RepeatedSegments(
          std::move(segment), RepetitionOf(command), [&](const audio::RepeatedPart& what) {
            const std::uint64_t token = ++lastToken_;
            parts_[token] = {command.id, number, what, numbered};
            return token;
          });
      for (audio::QueuedSegment& part : parts) part.mediaName = mediaName;
      Enqueue(std::move(parts));
      reporter_.SetEnabled(true);
    } catch (const std::exception& error) {
      Emit(serve::event::Error(command.id, ExitStatusFor(error),
                               framework::ReportedMessage(error.what())));
    }
  }

  void Handle(const serve::StopCommand&) {
    if (!queue_) {
      DropHeld();
      return;
    }
    queue_->Stop(kStopTimeout);
    Report();
  }

  // The sound fades out and what plays waits, with the queue behind it.
  void Handle(const serve::PauseCommand& command) {
    if (queue_ && queue_->Paused()) {
      Emit(serve::event::Error(command.id, kBadRequest, "the sound is paused already."));
      return;
    }
    // While the output is lost nothing plays that could be paused.
    const std::optional<audio::QueuePosition> paused =
        queue_ ? queue_->Pause(kStopTimeout) : std::nullopt;
    // The reports of what was heard before the pause come first.
    Report();
    if (!paused) {
      Emit(serve::event::Error(command.id, kBadRequest, "nothing plays that could be paused."));
      return;
    }
    Emit(serve::event::Paused(IdOf(paused->token), paused->frames));
  }

  void Handle(const serve::ResumeCommand& command) {
    // To the nearest frame, as the requests' times are.
    const std::uint64_t back =
        audio::FramesOfMilliseconds(std::chrono::milliseconds(command.backMs));
    const std::optional<audio::QueuePosition> resumed =
        queue_ ? queue_->Resume(back) : std::nullopt;
    if (!resumed) {
      Emit(
          serve::event::Error(command.id, kBadRequest, "nothing is paused that could be resumed."));
      return;
    }
    Emit(serve::event::Resumed(IdOf(resumed->token), resumed->frames));
    reporter_.SetEnabled(true);
  }

  void Handle(const serve::PositionCommand& command) {
    const std::optional<audio::QueuePosition> position = queue_ ? queue_->Position() : std::nullopt;
    Emit(serve::event::Position(command.id,
                                position ? std::optional(position->frames) : std::nullopt));
  }

  void Handle(const serve::QuitCommand&) {
    if (queue_) {
      queue_->Stop(kStopTimeout);
    } else {
      DropHeld();
    }
    EndInput();
  }

  // Nothing more will be read: what is queued plays out, then the loop ends.
  void EndInput() {
    // Nothing can resume what is paused any more: it ends as by a stop.
    if (queue_ && queue_->Paused()) queue_->Stop(kStopTimeout);
    inputEnded_ = true;
    if (input_) input_->Stop();
    if (!queue_) {
      EndWhileLost();
      return;
    }
    queue_->Finish();
    reporter_.SetEnabled(true);
    Report();
  }

  void Report() {
    // Nothing plays while the output is lost, and nothing needs looking for.
    if (!queue_) {
      reporter_.SetEnabled(false);
      return;
    }
    EmitReports(queue_->TakeReports());
    if (queue_->Failure()) {
      OnOutputLost();
      return;
    }
    if (inputEnded_ && queue_->Ended() && !queue_->Busy()) {
      application_.Terminate();
      return;
    }
    // The queue says when reports come near again.
    reporter_.SetEnabled(queue_->ReportsPending());
  }

  void EmitReports(const std::vector<audio::QueueReport>& reports) {
    for (const audio::QueueReport& report : reports) {
      const Part part = PartOf(report);
      if (Silenced(report, part)) continue;
      const std::string& id = part.id;
      Emit(EventOf(report, id, part.numbered ? part.part.repetition : 0));
      // Decoding that stopped early: what was decoded has been heard, and
      // the caller learns why the rest was not.
      if (report.kind == audio::QueueReport::Kind::kEnded && !report.message.empty())
        Emit(serve::event::Error(id, kFailure, framework::ReportedMessage(report.message)));
    }
  }

  std::unique_ptr<audio::SegmentQueue> NewQueue(std::shared_ptr<audio::output::Output> output) {
    outputName_ = output->Name();
    return std::make_unique<audio::SegmentQueue>(
        std::move(output), [this] { application_.Post([this] { Report(); }); }, pauseWhenIdle_);
  }

  // Queued and not yet being written: on the queue, or held while the
  // output is lost.
  std::size_t Waiting() const { return queue_ ? queue_->Waiting() : held_.size(); }

  void Enqueue(std::vector<audio::QueuedSegment> segments) {
    if (queue_) {
      queue_->EnqueueAll(std::move(segments));
    } else {
      for (audio::QueuedSegment& segment : segments) held_.push_back(std::move(segment));
    }
  }

  // The output failed: what was heard of what played is reported, what was
  // not heard is held for an output opened anew, as soon as its server
  // answers again.
  void OnOutputLost() {
    std::string message;
    try {
      std::rethrow_exception(queue_->Failure());
    } catch (const std::exception& error) {
      message = framework::ReportedMessage(error.what());
    }
    audio::QueueRemains remains = queue_->TakeUnheard();
    held_ = std::move(remains.segments);
    std::unique_ptr<audio::SegmentQueue> lost;
    {
      const std::lock_guard lock(queueSwap_);
      lost = std::move(queue_);
    }
    // A stalled output must never be called again, not even to close it:
    // its queue lives as long as the process.
    if (lost->Abandoned()) static_cast<void>(lost.release());
    lost.reset();
    reporter_.SetEnabled(false);
    EmitReports(remains.reports);
    Emit(serve::event::OutputLost(message));
    if (inputEnded_) {
      // What played was cut, and nothing more will come to wait for.
      status_ = kFailure;
      EndWhileLost();
      return;
    }
    reopener_ = std::make_unique<OutputReopener>(
        application_,
        [device = device_, lost = outputName_] {
          return audio::output::ReopenOutput(device, lost, PlayerIdentity());
        },
        [this](std::shared_ptr<audio::output::Output> output) { OnOutputRestored(output); });
  }

  void OnOutputRestored(std::shared_ptr<audio::output::Output> output) {
    if (queue_ || inputEnded_) return;
    reopener_.reset();
    {
      const std::lock_guard lock(queueSwap_);
      queue_ = NewQueue(std::move(output));
    }
    Emit(serve::event::OutputRestored());
    queue_->EnqueueAll(std::exchange(held_, {}));
    reporter_.SetEnabled(true);
  }

  // A stop while the output is lost empties what is held.
  void DropHeld() {
    std::vector<audio::QueueReport> dropped;
    for (const audio::QueuedSegment& segment : held_)
      dropped.push_back({audio::QueueReport::Kind::kStopped, segment.token, 0, {}});
    held_.clear();
    EmitReports(dropped);
  }

  // Nothing more will be read while no output is open: what is held cannot
  // be heard, and the caller learns so by the status.
  void EndWhileLost() {
    if (!held_.empty()) status_ = kFailure;
    DropHeld();
    application_.Terminate();
  }

  // The caller's id of a segment.
  std::string IdOf(std::uint64_t token) const {
    const auto found = parts_.find(token);
    return found != parts_.end() ? found->second.id : std::string();
  }

  // The server's repetition, with what the command's fields say instead.
  audio::Repetition RepetitionOf(const serve::PlayCommand& command) const {
    audio::Repetition repetition = repetition_;
    if (command.repeat) repetition.count = *command.repeat;
    if (command.gapMilliseconds) repetition.gapMilliseconds = *command.gapMilliseconds;
    return repetition;
  }

  // What the segment of a report is of its request; forgotten with its
  // last report.
  Part PartOf(const audio::QueueReport& report) {
    const auto found = parts_.find(report.token);
    if (found == parts_.end()) return {};
    const Part part = found->second;
    if (report.kind != audio::QueueReport::Kind::kStarted) parts_.erase(found);
    return part;
  }

  // Gaps are no requests of the caller's, and a stop ends every repetition
  // of a request: it is told once, of the repetition it cut (or of the first
  // it dropped).
  bool Silenced(const audio::QueueReport& report, const Part& part) {
    if (part.part.gap) return true;
    if (report.kind != audio::QueueReport::Kind::kStopped) return false;
    if (part.request == stoppedRequest_) return true;
    stoppedRequest_ = part.request;
    return false;
  }

  static std::string EventOf(const audio::QueueReport& report, const std::string& id,
                             std::uint32_t repetition) {
    using Kind = audio::QueueReport::Kind;
    if (report.kind == Kind::kStarted) return serve::event::Started(id, repetition);
    switch (report.kind) {
      case Kind::kEnded:
        return serve::event::Ended(id, report.frames, repetition);
      case Kind::kStopped:
        return serve::event::Stopped(id, report.frames, repetition);
      default:
        return serve::event::Error(id, kFailure, framework::ReportedMessage(report.message));
    }
  }

  // A caller that has closed its end of the events wants nothing more: the
  // sound stops and the loop ends.
  void Emit(std::string_view line) {
    if (outputClosed_) return;
    if (output_.Write(line)) return;
    outputClosed_ = true;
    inputEnded_ = true;
    if (queue_) queue_->Stop(kSignalStopTimeout);
    application_.Terminate();
  }

  framework::Application& application_;
  audio::Effects effects_;
  audio::Repetition repetition_;
  const audio::output::DeviceChoice device_;
  bool pauseWhenIdle_;
  /// The name of the output open last ("pipewire", "alsa:default").
  std::string outputName_;
  /// Held by StopSound, from a signal's thread, while it uses the queue, and
  /// by the loop's thread while it replaces it.
  std::mutex queueSwap_;
  /// Empty while the output is lost.
  std::unique_ptr<audio::SegmentQueue> queue_;
  /// The segments queued while the output is lost, in order.
  std::vector<audio::QueuedSegment> held_;
  /// Tries to open the output while it is lost.
  std::unique_ptr<OutputReopener> reopener_;
  framework::Timer reporter_;
  framework::StandardOutput output_;
  std::optional<framework::InputWatch> input_;
  serve::LineSplitter splitter_{kLineLimit};
  std::map<std::uint64_t, Part> parts_;
  std::uint64_t lastToken_ = 0;
  std::uint64_t lastRequest_ = 0;
  /// The last request a stopped event was written for.
  std::uint64_t stoppedRequest_ = 0;
  bool inputEnded_ = false;
  bool outputClosed_ = false;
  int status_ = kSuccess;
};

}  // namespace

int RunServer(const audio::output::DeviceChoice& device, bool pauseWhenIdle,
              const audio::Effects& effects, const audio::Repetition& repetition) {
  int status = kSuccess;
  int signal = 0;
  {
    framework::Application application;
    std::atomic<Server*> running{nullptr};
    // Before any thread of the output starts, so that the signals reach
    // only the watcher.
    framework::SignalWatcher signals([&](int received) {
      EndBySignalAfterGrace(received);
      if (Server* server = running.load()) server->StopSound(kSignalStopTimeout);
      application.Terminate();
    });
    application.OnException = [&status](framework::Application&, const std::exception& error) {
      status = ReportFailure(error);
    };
    std::shared_ptr<audio::output::Output> output =
        audio::output::OpenOutput(device, PlayerIdentity());
    {
      Server server(application, device, std::move(output), pauseWhenIdle, effects, repetition);
      running = &server;
      server.Start();
      application.Run();
      signals.Stop();
      running = nullptr;
      signal = signals.Received();
      if (status == kSuccess) status = server.Status();
    }
  }
  if (signal != 0) framework::RaiseDefault(signal);
  framework::RestoreDefaultActions();
  return status;
}

}  // namespace app
