// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/loop_wait.h"

#include <windows.h>

#include <stdexcept>

#include "windows/event.h"

namespace framework {

namespace {

DWORD MillisecondsOf(std::optional<std::chrono::steady_clock::duration> timeout) {
  if (!timeout) return INFINITE;
  // Rounded up: waking a little early would only find the timer not yet due
  // and wait again for a millisecond.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
  return static_cast<DWORD>(std::min<long long>(milliseconds, INFINITE - 1));
}

}  // namespace

struct LoopWait::State {
  windows::Event wake;
};

LoopWait::LoopWait() : state_(std::make_unique<State>()) {}

LoopWait::~LoopWait() = default;

void LoopWait::Raise() noexcept { state_->wake.Raise(); }

void LoopWait::Wait(std::span<const int> descriptors,
                    std::optional<std::chrono::steady_clock::duration> timeout,
                    std::vector<int>& ready) {
  // Descriptors have no waitable handle of their own here; the one caller
  // that watches them (the serve mode) is not built on this platform.
  if (!descriptors.empty())
    throw std::logic_error("watching file descriptors is not supported on Windows");
  // The loop's timers are a few milliseconds apart: the default 15.6-ms tick
  // would make them late, so the period is raised for the process's life.
  static const bool finePeriod = ::timeBeginPeriod(1) == TIMERR_NOERROR;
  (void)finePeriod;
  ::WaitForSingleObject(state_->wake.Get(), MillisecondsOf(timeout));
  state_->wake.Clear();
  ready.clear();
}

}  // namespace framework
