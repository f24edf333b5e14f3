// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/standard_error.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace framework {

void WriteToStandardError(std::string_view text) noexcept {
  // One write for the whole line, so that lines of processes sharing the
  // stream do not interleave; the loop only covers signals and short writes.
  while (!text.empty()) {
    const auto written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace framework
