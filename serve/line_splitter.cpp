// SPDX-License-Identifier: GPL-2.0-or-later
#include "serve/line_splitter.h"

#include <algorithm>

namespace serve {

void LineSplitter::Append(std::span<const char> bytes, const LineHandler& handler) {
  while (!bytes.empty()) {
    const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    const auto piece = static_cast<std::size_t>(newline - bytes.begin());
    started_ = true;
    if (!overflowed_) {
      if (pending_.size() + piece > limit_) {
        // Dropped at once: a caller that sends gigabytes without a newline
        // costs no more memory than one that keeps to the limit.
        overflowed_ = true;
        std::string().swap(pending_);
      } else {
        pending_.append(bytes.data(), piece);
      }
    }
    if (newline == bytes.end()) return;
    Deliver(handler);
    bytes = bytes.subspan(piece + 1);
  }
}

void LineSplitter::Finish(const LineHandler& handler) {
  if (started_) Deliver(handler);
}

void LineSplitter::Deliver(const LineHandler& handler) {
  const Line line{overflowed_ ? std::string_view() : std::string_view(pending_), overflowed_};
  handler(line);
  pending_.clear();
  overflowed_ = false;
  started_ = false;
}

}  // namespace serve
