#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace framework {

class Application;

/// A timer component: when enabled, calls its handler on the loop's thread
/// every `Interval` milliseconds, counted on the monotonic clock from the
/// moment it was enabled (or from its last call).
class Timer {
 public:
  using Handler = std::function<void(Timer& sender)>;

  /// Registers with `application`'s loop; starts disabled.
  explicit Timer(Application& application);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Interval in milliseconds; changing it while enabled restarts the count.
  void SetInterval(std::uint32_t milliseconds);
  std::uint32_t Interval() const noexcept { return interval_; }

  /// Enabling starts the count; disabling stops it. Enabling an enabled
  /// timer does not restart it.
  void SetEnabled(bool enabled);
  bool Enabled() const noexcept { return enabled_; }

  void SetOnTimer(Handler handler) { onTimer_ = std::move(handler); }

  /// When the handler is next due; meaningful only while enabled.
  std::chrono::steady_clock::time_point Due() const noexcept { return due_; }

  /// Called by the loop when Due() has come.
  void Fire();

 private:
  Application& application_;
  std::uint32_t interval_ = 1000;
  bool enabled_ = false;
  std::chrono::steady_clock::time_point due_{};
  Handler onTimer_;
};

}  // namespace framework
