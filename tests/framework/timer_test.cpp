// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/application.h"
#include "tests/framework/run_guard.h"

namespace framework {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Log = std::vector<std::string>;

// Gives each test one loop and a log of timer names in the order their handlers ran.
class TimerTest : public testing::Test {
 protected:
  /// Enables `timer` with `interval`; on each call it logs `name` and, if
  /// `last`, ends the loop.
  void Arm(Timer& timer, std::uint32_t interval, std::string name, bool last = false) {
    timer.SetInterval(interval);
    // The name and flag are captured by value because Arm's arguments are gone by the time the
    // loop calls the handler.
    timer.SetOnTimer([this, name, last](Timer& sender) {
      log.push_back(name);
      // Each armed timer disables itself in its handler, so it fires once and adds one log entry.
      sender.SetEnabled(false);
      if (last) {
        application.Terminate();
      }
    });
    timer.SetEnabled(true);
  }

  Application application;
  Log log;
};

TEST_F(TimerTest, TimersFireInTheOrderTheyBecomeDue) {
  Timer slow(application);
  Timer fast(application);
  Timer middle(application);
  // The timers are armed in an order unlike their intervals, so the log checks that order comes
  // from due time alone; the 90 ms timer ends the loop.
  Arm(slow, 90, "90 ms", true);
  Arm(fast, 30, "30 ms");
  Arm(middle, 60, "60 ms");
  RunGuarded(application);
  EXPECT_EQ(log, (Log{"30 ms", "60 ms", "90 ms"}));
}

TEST_F(TimerTest, CountsFromWhenItWasEnabledAndFromItsLastCall) {
  const auto start = Clock::now();
  Timer first(application);
  Timer second(application);
  std::vector<Clock::time_point> calls;
  first.SetInterval(40);
  first.SetOnTimer([&](Timer& sender) {
    calls.push_back(Clock::now());
    // On its second call, first disables itself before enabling second, so second's 40 ms counts
    // from this call.
    if (calls.size() == 2) {
      sender.SetEnabled(false);
      second.SetEnabled(true);
    }
  });
  second.SetInterval(40);
  second.SetOnTimer([&](Timer&) {
    calls.push_back(Clock::now());
    application.Terminate();
  });
  first.SetEnabled(true);
  RunGuarded(application);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_GE(calls[0] - start, milliseconds(40));
  EXPECT_GE(calls[1] - calls[0], milliseconds(40));  // repeats from its last call
  EXPECT_GE(calls[2] - calls[1], milliseconds(40));  // the second counts from its enabling
  // This upper bound is far below the guard's 10-second limit, so timers that fire only very late
  // still fail here.
  EXPECT_LT(calls[2] - start, milliseconds(2000));
}

TEST_F(TimerTest, AHandlerMayDisableOrDestroyOtherTimers) {
  Timer disabler(application);
  Timer disabled(application);
  auto destroyed = std::make_unique<Timer>(application);
  Timer last(application);
  Arm(disabled, 40, "disabled");
  Arm(*destroyed, 40, "destroyed");
  Arm(last, 80, "last", true);
  disabler.SetInterval(20);
  // Disabler is due at 20 ms, before both 40 ms timers, so neither of them may appear in the log.
  disabler.SetOnTimer([&](Timer& sender) {
    log.push_back("disabler");
    sender.SetEnabled(false);
    disabled.SetEnabled(false);
    // The destroyed timer was still enabled; last firing at 80 ms shows the loop carried on
    // without it.
    destroyed.reset();
  });
  disabler.SetEnabled(true);
  RunGuarded(application);
  EXPECT_EQ(log, (Log{"disabler", "last"}));
}

TEST_F(TimerTest, AHandlerMayDestroyItsOwnTimer) {
  auto timer = std::make_unique<Timer>(application);
  timer->SetInterval(10);
  timer->SetOnTimer([&](Timer&) {
    // The lambda captures the owning pointer by reference, so this reset destroys the very Timer
    // whose handler is running.
    timer.reset();
    application.Terminate();
  });
  timer->SetEnabled(true);
  RunGuarded(application);
  EXPECT_EQ(timer, nullptr);
}

TEST_F(TimerTest, ZeroIntervalFiresOnTheLoopsFirstPass) {
  Timer timer(application);
  Arm(timer, 0, "timer");
  // OnIdle ends the loop on its first call, so "timer" before "idle" shows the zero interval fired
  // before the loop first went idle.
  application.OnIdle = [this](Application&, bool&) {
    log.push_back("idle");
    application.Terminate();
  };
  RunGuarded(application);
  EXPECT_EQ(log, (Log{"timer", "idle"}));
}

}  // namespace
}  // namespace framework
