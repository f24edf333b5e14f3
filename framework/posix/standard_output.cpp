// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace framework {

StandardOutput::StandardOutput() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ::sigaction(SIGPIPE, &ignore, &before);
  pipeSignalIgnored_ = before.sa_handler == SIG_IGN;
}

StandardOutput::~StandardOutput() {
  if (!pipeSignalIgnored_) std::signal(SIGPIPE, SIG_DFL);
}

bool StandardOutput::Write(std::string_view text) noexcept {
  // The loop only covers signals and short writes: a pipe takes a line of
  // up to PIPE_BUF bytes whole.
  while (!closed_ && !text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      closed_ = true;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return !closed_;
}

}  // namespace framework
