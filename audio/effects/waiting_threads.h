// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace audio {

/// A task run on another thread, waited for when it goes (as the future of
/// std::async is), so that what it refers to outlives it.
class RunningTask {
 public:
  RunningTask() = default;
  explicit RunningTask(std::future<void> done) : done_(std::move(done)) {}
  RunningTask(RunningTask&&) = default;
  RunningTask& operator=(RunningTask&& other) noexcept {
    Wait();
    done_ = std::move(other.done_);
    return *this;
  }
  ~RunningTask() { Wait(); }

  /// Waits for the task to end, if it has not; rethrows nothing.
  void Wait() {
    if (done_.valid()) done_.wait();
  }

 private:
  std::future<void> done_;
};

/// Threads started before they are needed, waiting for tasks: a thread
/// started while another thread loads a library (the sound server's client
/// library while the device opens) waits for that loading to end, one
/// started earlier does not.
class WaitingThreads {
 public:
  /// Starts `count` threads (at least one).
  explicit WaitingThreads(unsigned count);
  /// Lets the tasks handed over end, then ends the threads.
  ~WaitingThreads();
  WaitingThreads(const WaitingThreads&) = delete;
  WaitingThreads& operator=(const WaitingThreads&) = delete;

  /// Runs `task` on the first thread that waits, in the order handed
  /// over: a task must not wait for one handed over after it. What it
  /// throws is dropped: the task reports its failures itself (through a
  /// promise).
  RunningTask Run(std::packaged_task<void()> task);

 private:
  void Serve();

  std::mutex mutex_;
  std::condition_variable handed_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

/// Runs `task` on one of `threads`, or, without them, on a thread of its own.
RunningTask RunOn(WaitingThreads* threads, std::packaged_task<void()> task);

/// As RunOn, for any callable of no arguments (move-only ones too).
template <typename Task>
RunningTask RunOn(WaitingThreads* threads, Task&& task) {
  return RunOn(threads, std::packaged_task<void()>(std::forward<Task>(task)));
}

}  // namespace audio
