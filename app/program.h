// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <vector>

namespace app {

/// The program, given its arguments (those after its own path, as bytes:
/// on Windows the WTF-8 of the UTF-16 command line). Returns the exit
/// status; reports a failure as the one line on standard error.
int RunProgram(const std::vector<std::string>& arguments);

}  // namespace app
