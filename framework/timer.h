// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace framework {

class Application;

/// A timer component: when enabled, calls its handler on the loop's thread
/// every `Interval` milliseconds, counted on the monotonic clock from the
/// moment it was enabled (or from its last call). Timers that are due
/// together fire in the order they became due.
///
/// Use it on the loop's thread only. A handler may enable, disable, re-time
/// or destroy its own timer or any other. The timer must not outlive its
/// application.
class Timer {
 public:
  using Handler = std::function<void(Timer& sender)>;

  /// Registers with `application`'s loop; starts disabled, interval 1000 ms.
  explicit Timer(Application& application);
  /// Unregisters: the timer never fires again.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Interval in milliseconds; changing it while enabled restarts the count.
  /// 0 makes the timer due at once, on every pass of the loop while enabled.
  void SetInterval(std::uint32_t milliseconds);
  std::uint32_t Interval() const noexcept { return interval_; }

  /// Enabling starts the count; disabling stops it. Enabling an enabled
  /// timer does not restart it.
  void SetEnabled(bool enabled);
  bool Enabled() const noexcept { return enabled_; }

  void SetOnTimer(Handler handler) { onTimer_ = std::move(handler); }

  /// When the handler is next due; meaningful only while enabled.
  std::chrono::steady_clock::time_point Due() const noexcept { return due_; }

  /// Called by the loop when Due() has come: restarts the count, then calls
  /// the handler. Exceptions from the handler pass through.
  void Fire();

 private:
  void Restart() noexcept;

  Application& application_;
  std::uint32_t interval_ = 1000;
  bool enabled_ = false;
  std::chrono::steady_clock::time_point due_{};
  Handler onTimer_;
};

}  // namespace framework
