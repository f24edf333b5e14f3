// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <functional>
#include <memory>

namespace framework {

/// Turns SIGINT, SIGTERM and SIGHUP into calls of a handler on a thread of
/// its own. Construct it before any other thread starts: it blocks the three
/// signals in the calling thread, and threads started later inherit that.
class SignalWatcher {
 public:
  /// Called on the watcher's thread with the signal's number, once per
  /// signal received. It must not throw.
  using Handler = std::function<void(int signal)>;

  /// Throws std::system_error when the signals cannot be blocked or watched.
  explicit SignalWatcher(Handler handler);
  /// Stops and joins the watcher's thread; the signals stay blocked, so one
  /// that comes later stays pending.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  /// Stops the watcher's thread: once it returns, no handler runs any more.
  /// Signals that come later stay blocked. Idempotent.
  void Stop() noexcept;

  /// The first signal received, or 0. Thread-safe.
  int Received() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Gives SIGINT, SIGTERM and SIGHUP their default action again and unblocks
/// them in the calling thread: one that is pending, or comes later, ends the
/// process by itself.
void RestoreDefaultActions() noexcept;

/// Ends the process by `signal` with its default action (so the parent sees
/// the process was killed by it): restores the default action, unblocks the
/// signal in the calling thread and raises it. Should the process survive
/// that, it exits with status 128 + `signal`. Does not return.
[[noreturn]] void RaiseDefault(int signal);

/// Once what was played has been heard: on Windows, flushes the C streams
/// and ends the process with `status` at once, releasing nothing (the
/// system frees the audio stream and the threads as the process goes, where
/// their release under wine takes about 10 ms); unless a stop signal came,
/// whose fade and status then come first and the call returns. Elsewhere
/// returns at once, and the caller ends as usual. Thread-safe.
void EndOnceHeard(int status) noexcept;

}  // namespace framework
