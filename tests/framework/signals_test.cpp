// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace framework {
namespace {

TEST(SignalWatcher, CallsItsHandlerForEachSignalAndKeepsTheFirst) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int> signals;
  // The handler and the test share the vector through the mutex, and each call wakes the test's
  // wait.
  SignalWatcher watcher([&](int signal) {
    const std::lock_guard lock(mutex);
    signals.push_back(signal);
    arrived.notify_one();
  });
  EXPECT_EQ(watcher.Received(), 0);
  // Both signals are sent before the test waits, and it expects them handled in the order they
  // were sent.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  std::unique_lock lock(mutex);
  // The 10-second limit turns a signal that never reaches the handler into a failure instead of a
  // hang.
  ASSERT_TRUE(
      arrived.wait_for(lock, std::chrono::seconds(10), [&] { return signals.size() == 2; }));
  EXPECT_EQ(signals, (std::vector<int>{SIGHUP, SIGTERM}));
  // Received keeps the first signal, SIGHUP, even after SIGTERM has been handled.
  EXPECT_EQ(watcher.Received(), SIGHUP);
}

TEST(RaiseDefault, EndsTheProcessByTheSignalEvenWhenItIsBlocked) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // Each signal gets its own child, since RaiseDefault is expected to end the process it runs
    // in.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, signal);
      // The signal is blocked first because that is the case under test: RaiseDefault must still
      // end the child by it.
      pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      RaiseDefault(signal);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The parent requires the child to have ended by a signal rather than an exit, and by the very
    // signal it raised.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), signal);
  }
}

}  // namespace
}  // namespace framework
