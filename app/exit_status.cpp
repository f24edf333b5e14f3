// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/exit_status.h"

#include <chrono>
#include <thread>

#include "app/command_line.h"
#include "app/veskar_mp3_player.h"
#include "audio/output/device_choice.h"
#include "framework/error_report.h"
#include "framework/signals.h"
#include "request/request_error.h"

namespace app {
namespace {

// How long a process may take to end after a signal before the signal ends
// it regardless.
constexpr auto kSignalGrace = std::chrono::seconds(1);

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, which keeps
// noexcept. A class derived from Error also counts.
template <typename Error>
bool Is(const std::exception& error) noexcept {
  return dynamic_cast<const Error*>(&error) != nullptr;
}

}  // namespace

// A thrown UsageError maps to kBadRequest, as does a request or device-choice error; any other
// exception maps to kFailure.
int ExitStatusFor(const std::exception& error) noexcept {
  const bool callersMistake = Is<request::RequestError>(error) || Is<UsageError>(error) ||
                              Is<audio::output::DeviceChoiceError>(error);
  return callersMistake ? kBadRequest : kFailure;
}

int ReportFailure(const std::exception& error) noexcept {
  framework::ReportError(kApplicationTitle, error.what());
  return ExitStatusFor(error);
}

// The signal is captured by value. The thread is detached, so if the process ends first, the
// thread simply ends with it.
void EndBySignalAfterGrace(int signal) {
  std::thread([signal] {
    std::this_thread::sleep_for(kSignalGrace);
    framework::RaiseDefault(signal);
  }).detach();
}

}  // namespace app
