// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace framework {

/// Stands for an exception of a type other than std::exception, where one is
/// expected: its message is "unknown error".
const std::exception& UnknownError() noexcept;

/// `message` as the error report shows it: with "." appended when its last
/// character comes after "." in code order ("abc" gives "abc.", while "abc.",
/// "abc!" and "" stay as they are).
std::string ReportedMessage(std::string_view message);

/// Writes one line to stderr with a single write: "<title>: <ReportedMessage(
/// message)>", or the message alone when `title` is empty.
void ReportError(std::string_view title, std::string_view message) noexcept;

}  // namespace framework
