// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string_view>

namespace framework {

/// Writes `text` to standard error with as few writes as the system allows
/// (one for a line, so that lines of processes sharing the stream do not
/// interleave). Where there is no standard error, the text goes wherever
/// the platform keeps such text, or nowhere; it never blocks for a reader
/// that is not there and never fails.
void WriteToStandardError(std::string_view text) noexcept;

}  // namespace framework
