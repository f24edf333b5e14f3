// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <exception>

namespace app {

/// The sound was played (or help, version or the request printed).
inline constexpr int kSuccess = 0;
/// The file, its decoding or the audio device failed.
inline constexpr int kFailure = 1;
/// The request is wrong: empty, a malformed number, a negative start or play
/// time, an end before the start.
inline constexpr int kBadRequest = 2;

/// The exit status a failure ends the program with: kBadRequest for the
/// caller's mistakes (the request, the options, the device asked for),
/// kFailure for everything else.
int ExitStatusFor(const std::exception& error) noexcept;

/// Reports `error` as the one line on stderr, under the application's
/// title, and gives its exit status.
int ReportFailure(const std::exception& error) noexcept;

/// Ends the process by `signal` (framework::RaiseDefault) one second from
/// now, from a thread of its own, should it not have ended by then: the
/// fade and the end a signal asks for can be stuck in a call to a hung
/// sound server. Returns at once.
void EndBySignalAfterGrace(int signal);

}  // namespace app
