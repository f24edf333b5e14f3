// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "audio/output/interruption.h"
#include "audio/output/pulse/pulse_functions.h"
#include "posix/event.h"

namespace audio::output::pulse {

using Clock = std::chrono::steady_clock;

/// How long a server may take to answer a request before it counts as hung.
inline constexpr Clock::duration kAnswerTimeout = std::chrono::seconds(1);

/// How a wait ended.
enum class Waited { kReady, kInterrupted, kTimedOut };

/// A connection to a PulseAudio server (or pipewire-pulse): a pa_context on
/// a pa_threaded_mainloop, libpulse's own thread, which runs every callback
/// with the main loop's lock held. Other threads call libpulse only under a
/// Lock, and wait for its callbacks in Wait, without the lock.
class Connection {
 public:
  /// Connects as `application` (application.name in the server's lists)
  /// to the server the environment names, never starting one. Throws
  /// ServerAbsent when no server answers within kAnswerTimeout.
  explicit Connection(const std::string& application);
  /// Disconnects without waiting for the server.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Holds the main loop's lock for its lifetime (not inside callbacks,
  /// which hold it already).
  class Lock {
   public:
    explicit Lock(const Connection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
  };

  pa_context* Context() const noexcept { return context_.get(); }

  /// Makes a Wait look at its condition again; for callbacks.
  void Wake() noexcept { wakeup_.Raise(); }

  /// Waits, without the lock, until `ready` (called under the lock) returns
  /// true, `deadline` passes or `interruption` (when given) is raised.
  Waited Wait(const std::function<bool()>& ready, Clock::time_point deadline,
              const Interruption* interruption);

  /// Under the lock: whether the connection has failed or ended.
  bool Failed() const;
  /// Under the lock: throws when the connection has failed, "the PulseAudio
  /// server closed the connection" when the server went away.
  void Check() const;

  /// Ends libpulse's thread: from then on no callback runs and no call
  /// needs the lock. Returns at once; callable more than once.
  void Stop() noexcept;

 private:
  struct MainloopFree {
    void operator()(pa_threaded_mainloop* mainloop) const noexcept;
  };
  struct ContextClose {
    void operator()(pa_context* context) const noexcept;
  };
  // Stops the thread before the context it serves is closed.
  struct Running {
    pa_threaded_mainloop* mainloop = nullptr;
    Running() = default;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { Stop(); }
    void Stop() noexcept;
  };

  static void OnStateChange(pa_context* context, void* self) noexcept;
  void WaitUntilReady();

  posix::Event wakeup_;
  std::unique_ptr<pa_threaded_mainloop, MainloopFree> mainloop_;
  std::unique_ptr<pa_context, ContextClose> context_;
  Running running_;
  bool loopThreadRaised_ = false;
};

/// Owns a pa_operation; unreferenced (not cancelled) on destruction.
struct OperationUnref {
  void operator()(pa_operation* operation) const noexcept;
};
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

}  // namespace audio::output::pulse
