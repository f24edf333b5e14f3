// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/timer.h"

#include "framework/application.h"

namespace framework {

// Registration lasts exactly as long as the timer: the destructor removes it again.
Timer::Timer(Application& application) : application_(application) { application_.AddTimer(*this); }

Timer::~Timer() { application_.RemoveTimer(*this); }

void Timer::SetInterval(std::uint32_t milliseconds) {
  // Setting the same value returns here, so it does not restart an enabled timer's count.
  if (milliseconds == interval_) {
    return;
  }
  interval_ = milliseconds;
  if (enabled_) {
    Restart();
  }
}

void Timer::SetEnabled(bool enabled) {
  if (enabled == enabled_) {
    return;
  }
  enabled_ = enabled;
  // Disabling leaves due_ unchanged; only enabling recomputes it.
  if (enabled_) {
    Restart();
  }
}

void Timer::Fire() {
  // Restarted before the handler runs, so the next call is counted from this one, and a handler
  // that re-times or disables the timer has the last word.
  Restart();
  // A copy, because the handler may replace itself or destroy this timer.
  const Handler handler = onTimer_;
  if (handler) {
    handler(*this);
  }
}

void Timer::Restart() noexcept {
  due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_);
}

}  // namespace framework
