// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/error_report.h"

#include <gtest/gtest.h>

#include <string_view>

namespace framework {
namespace {

struct ReportedCase {
  std::string_view message;
  std::string_view reported;
};

// Each case expects a full stop to be added only when the message's last byte sorts after '.', as
// bytes beyond ASCII do, and expects an empty message to stay empty.
constexpr ReportedCase kReportedCases[] = {
    {"abc", "abc."},
    {"abc.", "abc."},
    {"abc!", "abc!"},  // '!' comes before '.'
    {"a-", "a-"},      // so does '-'
    {"a/", "a/."},     // '/' comes right after it
    {"12", "12."},
    {"'x'", "'x'"},
    {"\xC3\xA9", "\xC3\xA9."},  // a character beyond ASCII ("é" in UTF-8)
    {"", ""},
};

TEST(ReportedMessage, AppendsAFullStopAfterCharactersBeyondIt) {
  for (const auto& [message, reported] : kReportedCases) {
    // Every pass of the loop shares one source line, so the streamed message is what tells a
    // failing case apart.
    EXPECT_EQ(ReportedMessage(message), reported) << "message: '" << message << "'";
  }
}

TEST(ReportError, WritesOneLineUnderTheTitle) {
  testing::internal::CaptureStderr();
  ReportError("Test Player", "'1x' is not a valid integer value");
  // An empty title gives a line with no prefix and no colon, as the second expected line shows.
  ReportError("", "no title");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Test Player: '1x' is not a valid integer value.\n"
            "no title.\n");
}

}  // namespace
}  // namespace framework
