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

/// The exit status an escaped exception ends the program with.
int ExitStatusFor(const std::exception_ptr& error) noexcept;

/// Reports `error` as one line on stderr and gives its exit status.
int ReportFailure(const std::exception_ptr& error) noexcept;

}  // namespace app
