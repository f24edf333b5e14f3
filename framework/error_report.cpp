// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/error_report.h"

#include <stdexcept>

#include "framework/standard_error.h"

namespace framework {

namespace {

bool EndsAfterFullStop(std::string_view message) {
  // Bytes compare unsigned, so a message ending in a multi-byte UTF-8
  // character counts as ending after "." as its code point does.
  return !message.empty() && static_cast<unsigned char>(message.back()) > '.';
}

std::string ReportLine(std::string_view title, std::string_view message) {
  std::string line;
  if (!title.empty()) {
    line.append(title).append(": ");
  }
  line.append(ReportedMessage(message)).push_back('\n');
  return line;
}

}  // namespace

const std::exception& UnknownError() noexcept {
  static const std::runtime_error unknown("unknown error");
  return unknown;
}

std::string ReportedMessage(std::string_view message) {
  std::string reported(message);
  if (EndsAfterFullStop(message)) {
    reported.push_back('.');
  }
  return reported;
}

void ReportError(std::string_view title, std::string_view message) noexcept {
  try {
    WriteToStandardError(ReportLine(title, message));
  } catch (...) {
    // Out of memory for the line: the bare message still tells what failed.
    WriteToStandardError(message);
    WriteToStandardError("\n");
  }
}

}  // namespace framework
