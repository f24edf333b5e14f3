#pragma once

#include <functional>
#include <thread>

namespace framework {

/// Turns SIGINT, SIGTERM and SIGHUP into calls of a handler on a thread of
/// its own. Construct it before any other thread starts: it blocks the three
/// signals in the calling thread, and threads started later inherit that.
class SignalWatcher {
 public:
  /// Called on the watcher's thread with the signal's number, once per
  /// signal received.
  using Handler = std::function<void(int signal)>;

  explicit SignalWatcher(Handler handler);
  /// Stops the watcher's thread; the signals stay blocked.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  /// The first signal received, or 0.
  int Received() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Ends the process by `signal` with its default action (so the parent sees
/// the process was killed by it). Does not return.
[[noreturn]] void RaiseDefault(int signal);

}  // namespace framework
