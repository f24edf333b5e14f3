#pragma once

#include <string>
#include <string_view>

namespace framework {

/// `message` as the error report shows it: with "." appended when its last
/// character comes after "." in code order.
std::string ReportedMessage(std::string_view message);

/// Writes one line to stderr: "<title>: <ReportedMessage(message)>".
void ReportError(std::string_view title, std::string_view message) noexcept;

}  // namespace framework
