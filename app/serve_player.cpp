// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/serve_player.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "app/exit_status.h"
#include "app/playable_file.h"
#include "app/run_player.h"
#include "audio/effects/effects.h"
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
// As in the one-shot mode: a process not ended this long after a signal is
// ended by it regardless.
constexpr auto kSignalGrace = 1s;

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
  Server(framework::Application& application, std::shared_ptr<audio::output::Output> output,
         bool pauseWhenIdle, const audio::Effects& effects)
      : application_(application),
        effects_(effects),
        queue_(std::make_unique<audio::SegmentQueue>(
            std::move(output), [&application, this] { application.Post([this] { Report(); }); },
            pauseWhenIdle)),
        reporter_(application) {
    reporter_.SetInterval(kReportInterval);
    reporter_.SetOnTimer([this](framework::Timer&) { Report(); });
  }

  ~Server() {
    input_.reset();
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
  void StopSound(std::chrono::milliseconds timeout) noexcept { queue_->Stop(timeout); }

  int Status() const { return status_; }

 private:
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
      if (queue_->Waiting() >= kOpenAhead) segment.source.reset();
      const std::uint64_t token = ++lastToken_;
      ids_[token] = command.id;
      queue_->Enqueue({token, std::move(segment.open), std::move(segment.source), segment.frames});
      reporter_.SetEnabled(true);
    } catch (const std::exception& error) {
      Emit(serve::event::Error(command.id, ExitStatusFor(error),
                               framework::ReportedMessage(error.what())));
    }
  }

  void Handle(const serve::StopCommand&) {
    queue_->Stop(kStopTimeout);
    Report();
  }

  void Handle(const serve::QuitCommand&) {
    queue_->Stop(kStopTimeout);
    EndInput();
  }

  // Nothing more will be read: what is queued plays out, then the loop ends.
  void EndInput() {
    inputEnded_ = true;
    if (input_) input_->Stop();
    queue_->Finish();
    reporter_.SetEnabled(true);
    Report();
  }

  void Report() {
    for (const audio::QueueReport& report : queue_->TakeReports()) {
      const std::string id = IdOf(report.token);
      Emit(EventOf(report, id));
      // Decoding that stopped early: what was decoded has been heard, and
      // the caller learns why the rest was not.
      if (report.kind == audio::QueueReport::Kind::kEnded && !report.message.empty())
        Emit(serve::event::Error(id, kFailure, framework::ReportedMessage(report.message)));
    }
    if (const std::exception_ptr failure = queue_->Failure()) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        Emit(serve::event::Error({}, kFailure, framework::ReportedMessage(error.what())));
      }
      status_ = kFailure;
      application_.Terminate();
      return;
    }
    if (inputEnded_ && queue_->Ended() && !queue_->Busy()) {
      application_.Terminate();
      return;
    }
    // The queue says when reports come near again.
    reporter_.SetEnabled(queue_->ReportsPending());
  }

  // The caller's id of a segment; forgotten with its last report.
  std::string IdOf(std::uint64_t token) {
    const auto found = ids_.find(token);
    return found != ids_.end() ? found->second : std::string();
  }

  std::string EventOf(const audio::QueueReport& report, const std::string& id) {
    using Kind = audio::QueueReport::Kind;
    if (report.kind == Kind::kStarted) return serve::event::Started(id);
    ids_.erase(report.token);
    switch (report.kind) {
      case Kind::kEnded:
        return serve::event::Ended(id, report.frames);
      case Kind::kStopped:
        return serve::event::Stopped(id, report.frames);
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
    queue_->Stop(kSignalStopTimeout);
    application_.Terminate();
  }

  framework::Application& application_;
  audio::Effects effects_;
  std::unique_ptr<audio::SegmentQueue> queue_;
  framework::Timer reporter_;
  framework::StandardOutput output_;
  std::optional<framework::InputWatch> input_;
  serve::LineSplitter splitter_{kLineLimit};
  std::map<std::uint64_t, std::string> ids_;
  std::uint64_t lastToken_ = 0;
  bool inputEnded_ = false;
  bool outputClosed_ = false;
  int status_ = kSuccess;
};

}  // namespace

int RunServer(const audio::output::DeviceChoice& device, bool pauseWhenIdle,
              const audio::Effects& effects) {
  int status = kSuccess;
  int signal = 0;
  {
    framework::Application application;
    std::atomic<Server*> running{nullptr};
    // Before any thread of the output starts, so that the signals reach
    // only the watcher.
    framework::SignalWatcher signals([&](int received) {
      std::thread([received] {
        std::this_thread::sleep_for(kSignalGrace);
        framework::RaiseDefault(received);
      }).detach();
      if (Server* server = running.load()) server->StopSound(kSignalStopTimeout);
      application.Terminate();
    });
    application.OnException = [&status](framework::Application&, const std::exception& error) {
      status = ReportFailure(error);
    };
    std::shared_ptr<audio::output::Output> output =
        audio::output::OpenOutput(device, PlayerIdentity());
    {
      Server server(application, std::move(output), pauseWhenIdle, effects);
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
