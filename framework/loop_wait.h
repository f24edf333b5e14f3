// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace framework {

/// How the event loop sleeps: until it is woken, a watched descriptor is
/// ready or a timeout has passed. The platform's own wait is behind it
/// (ppoll on an eventfd, WaitForMultipleObjects on an event).
class LoopWait {
 public:
  /// Throws std::system_error when the system refuses what the wait needs.
  LoopWait();
  ~LoopWait();
  LoopWait(const LoopWait&) = delete;
  LoopWait& operator=(const LoopWait&) = delete;

  /// Ends the current Wait, or makes the next one return at once. Thread-safe
  /// and async-signal-safe; raising several times before a Wait wakes once.
  void Raise() noexcept;

  /// Sleeps until raised, one of `descriptors` is readable, at its end or
  /// failed, or `timeout` (none: no limit) has passed; then clears the raise
  /// and puts the ready descriptors into `ready`. An early return (a signal)
  /// is harmless: the caller finds nothing and waits again.
  void Wait(std::span<const int> descriptors,
            std::optional<std::chrono::steady_clock::duration> timeout, std::vector<int>& ready);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace framework
