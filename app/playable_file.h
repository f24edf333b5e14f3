// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

namespace app {

/// Refuses what cannot be played as a file: std::system_error "cannot open
/// 'PATH'" (the system's reason after it) for a path that does not exist or
/// cannot be read, std::runtime_error "'PATH' is a directory" and "'PATH' is
/// not a regular file" (a FIFO or a device could block for ever). A link
/// counts as its target.
void CheckPlayableFile(const std::string& path);

}  // namespace app
