// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/application.h"

namespace framework {

/// Runs `application`'s loop, failing the test and ending the loop from a
/// watchdog thread when it has not returned within `limit`.
inline void RunGuarded(Application& application,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::mutex mutex;
  std::condition_variable returned;
  bool hasReturned = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!returned.wait_for(lock, limit, [&] { return hasReturned; })) {
      ADD_FAILURE() << "the loop did not end within " << limit.count() << " ms";
      application.Terminate();
    }
  });
  application.Run();
  {
    const std::lock_guard lock(mutex);
    hasReturned = true;
  }
  returned.notify_one();
  watchdog.join();
}

}  // namespace framework
