// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <system_error>

namespace audio::output {

/// `error` with `context` put in front of its message, the code kept:
/// "<context>: <what error said>".
std::system_error WithContext(const std::system_error& error, const std::string& context);

/// Called in a catch block: throws the exception being handled again with
/// `context` in front of its message, a std::system_error with its code
/// kept, any other std::exception as std::runtime_error.
[[noreturn]] void RethrowWithContext(const std::string& context);

}  // namespace audio::output
