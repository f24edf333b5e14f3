// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace serve {

/// A line of input as the command reader sees it.
struct Line {
  /// The line without its newline; empty when `tooLong`.
  std::string_view text;
  /// The line was longer than the splitter's limit: its bytes were dropped
  /// as they came, never held.
  bool tooLong = false;
};

/// Cuts a byte stream into lines ending in '\n', holding at most `limit`
/// bytes of the line being read, however long it is.
class LineSplitter {
 public:
  using LineHandler = std::function<void(const Line&)>;

  /// `limit`: the longest line in bytes, its newline not counted.
  explicit LineSplitter(std::size_t limit) : limit_(limit) {}

  /// Passes every line that `bytes` completes to `handler`, in order.
  void Append(std::span<const char> bytes, const LineHandler& handler);

  /// The end of the input: a last line without its newline is passed on as
  /// a line of its own; nothing is passed when the input ended with one.
  void Finish(const LineHandler& handler);

 private:
  void Deliver(const LineHandler& handler);

  std::size_t limit_;
  std::string pending_;
  bool overflowed_ = false;
  bool started_ = false;
};

}  // namespace serve
