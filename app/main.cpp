// SPDX-License-Identifier: GPL-2.0-or-later
// VeskarAudioPlayer: plays a file, or a segment of it, and ends when the
// sound is over.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/exit_status.h"
#include "app/program.h"
#include "app/run_player.h"
#include "app/serve_player.h"
#include "framework/error_report.h"

namespace {

int Dispatch(const app::CommandLine& commandLine) {
  switch (commandLine.command) {
    case app::Command::kHelp:
      return app::PrintUsage();
    case app::Command::kVersion:
      return app::PrintVersion();
    case app::Command::kPrintRequest:
      return app::PrintRequest(commandLine.request);
    case app::Command::kListDevices:
      return app::PrintDevices();
    case app::Command::kServe:
      // The device is chosen only for serving and playing, so a bad --device or environment value
      // does not stop --help or --version. ChooseDevice's DeviceChoiceError reaches RunProgram and
      // exits with kBadRequest.
      return app::RunServer(app::ChooseDevice(commandLine.device), commandLine.pauseWhenIdle,
                            commandLine.effects, commandLine.repetition);
    case app::Command::kPlay:
      return app::RunPlayer(commandLine.request, app::ChooseDevice(commandLine.device),
                            commandLine.effects, commandLine.repetition);
  }
  // Reached only when the command holds a value outside the enum's cases.
  return app::kFailure;
}

}  // namespace

int app::RunProgram(const std::vector<std::string>& arguments) {
  try {
    // The request span views `arguments`, which outlives the whole dispatch.
    return Dispatch(app::ParseCommandLine(arguments));
  } catch (const std::exception& error) {
    return app::ReportFailure(error);
  } catch (...) {
    // Anything thrown that is no std::exception is reported through framework::UnknownError().
    return app::ReportFailure(framework::UnknownError());
  }
}
