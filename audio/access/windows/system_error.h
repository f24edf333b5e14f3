// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <system_error>

namespace audio {

/// GetLastError() as a std::system_error with `what` in front. The errors a
/// caller meets with files (not found, access denied, ...) get their POSIX
/// code, so that their message reads as on other systems ("No such file or
/// directory"); others keep the system's code and text.
std::system_error LastSystemError(const std::string& what);

}  // namespace audio
