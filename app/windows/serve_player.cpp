// SPDX-License-Identifier: GPL-2.0-or-later
// The serve mode reads its commands in the event loop from standard input,
// a descriptor the loop watches; the Windows loop has no watched handles
// yet, so the mode is refused here rather than half working.

#include "app/serve_player.h"

#include <stdexcept>

#include "app/command_line.h"

namespace app {

int RunServer(const audio::output::DeviceChoice&, bool, const audio::Effects&) {
  throw UsageError("option '--serve' is not available on Windows yet");
}

}  // namespace app
