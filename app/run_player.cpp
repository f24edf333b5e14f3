// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/run_player.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/exit_status.h"
#include "app/veskar_mp3_player.h"
#include "audio/library/library.h"
#include "audio/library/versions.h"
#include "audio/output/open_output.h"
#include "framework/application.h"
#include "framework/signals.h"
#include "request/playback_request.h"

namespace app {
namespace {

constexpr const char* kDeviceVariable = "VESKAR_AUDIO_DEVICE";
// What mixers show the player as; the media name is the file's, given when
// it plays.
constexpr const char* kApplicationName = "VeskarAudioPlayer";
constexpr const char* kMediaRole = "Music";

void Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

audio::OutputOpener OutputOf(const audio::output::DeviceChoice& device) {
  return [device] {
    return std::shared_ptr<audio::output::Output>(
        audio::output::OpenOutput(device, PlayerIdentity()));
  };
}

}  // namespace

audio::output::StreamIdentity PlayerIdentity() { return {kApplicationName, {}, kMediaRole}; }

audio::output::DeviceChoice ChooseDevice(const std::optional<std::string>& option) {
  if (option) return audio::output::ParseDeviceChoice(*option);
  const char* variable = std::getenv(kDeviceVariable);
  if (variable == nullptr || *variable == '\0') return {};
  try {
    return audio::output::ParseDeviceChoice(variable);
  } catch (const audio::output::DeviceChoiceError& error) {
    throw audio::output::DeviceChoiceError(std::string(kDeviceVariable) + ": " + error.what());
  }
}

int RunPlayer(std::span<const std::string> arguments, const audio::output::DeviceChoice& device,
              const audio::Effects& effects, const audio::Repetition& repetition) {
  // Arguments that join to nothing are no request: nothing is opened.
  if (request::RequestText(arguments).empty()) {
    Write(stderr, ShortUsageText());
    return kBadRequest;
  }
  int status = kSuccess;
  int signal = 0;
  {
    framework::Application Application;
    audio::Library library(OutputOf(device), effects, {}, repetition);
    // Before any thread of the audio library starts, so that the signals
    // reach only the watcher.
    framework::SignalWatcher signals([&](int received) {
      // A hung sound server can block the interrupt too, so the grace period
      // runs from the moment the signal came.
      EndBySignalAfterGrace(received);
      library.Interrupt();
      Application.Terminate();
    });

    Application.OnException = [&status, &library](framework::Application&,
                                                  const std::exception& error) {
      // A device still being opened may fail too: then its failure is the
      // one reported, as when it is opened before the request is read.
      if (const std::exception_ptr opening = library.DeviceFailure()) {
        try {
          std::rethrow_exception(opening);
        } catch (const std::exception& failure) {
          status = ReportFailure(failure);
          return;
        }
      }
      status = ReportFailure(error);
    };
    auto VeskarMP3Player = Application.CreateForm<TVeskarMP3Player>(
        library, std::vector<std::string>(arguments.begin(), arguments.end()));
    Application.Run();

    signals.Stop();
    signal = signals.Received();
    // Released before the form goes, unless the end of the play time did:
    // until then the library's thread may report the end of the sound to
    // the form (after a signal it can come while the loop is already over).
    // A signal that comes meanwhile stays pending.
    library.Free();
  }
  // A signal that came while the sound played, or while it was released,
  // ends the process by that signal, however the loop ended.
  if (signal != 0) framework::RaiseDefault(signal);
  // From here to the end of the process (which takes a while under a leak
  // checker), a signal still ends it by that signal.
  framework::RestoreDefaultActions();
  return status;
}

int PrintUsage() {
  Write(stdout, UsageText());
  return kSuccess;
}

int PrintVersion() {
  const std::string text =
      "VeskarAudioPlayer " VESKAR_VERSION "\n" + audio::LibraryVersions() + "\n";
  Write(stdout, text);
  return kSuccess;
}

int PrintDevices() {
  const std::vector<audio::output::DeviceEntry> devices = audio::output::ListDevices();
  std::size_t width = 0;
  for (const auto& device : devices) width = std::max(width, device.value.size());
  std::string text;
  for (const auto& device : devices) {
    text += device.value;
    if (!device.description.empty())
      text += std::string(width - device.value.size() + 2, ' ') + device.description;
    text += '\n';
  }
  Write(stdout, text);
  return kSuccess;
}

int PrintRequest(std::span<const std::string> arguments) {
  request::PlaybackRequest request;
  request::ReadPlaybackRequest(arguments, request);
  Write(stdout, RequestJson(request) + "\n");
  return kSuccess;
}

}  // namespace app
