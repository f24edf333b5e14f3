// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string_view>

namespace framework {

/// Standard output for a reader that takes lines as they come (the serve
/// mode's events). A reader that goes away is noticed, never fatal: on
/// POSIX SIGPIPE is ignored while this object lives (its default action is
/// back after it), so that a write to a closed pipe fails with EPIPE
/// instead of ending the process; on Windows the pipe's end says
/// ERROR_NO_DATA or ERROR_BROKEN_PIPE. One at a time.
class StandardOutput {
 public:
  StandardOutput() noexcept;
  ~StandardOutput();
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;

  /// Writes `text` at once, unbuffered, with as few writes as the system
  /// allows (one for a line, so that a reader gets whole lines); a Windows
  /// console gets it as UTF-16 text, from WTF-8. Returns false when it could
  /// not be written whole: the reader has closed its end, or there is no
  /// standard output; from then on every write returns false unwritten.
  bool Write(std::string_view text) noexcept;

 private:
  bool closed_ = false;
  /// POSIX: SIGPIPE was ignored already, and stays so.
  bool pipeSignalIgnored_ = false;
};

}  // namespace framework
