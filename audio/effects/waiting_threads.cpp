// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/waiting_threads.h"

namespace audio {

// The synchronization members are declared before threads_, so they exist before any thread enters
// Serve. With a count of 0, threads_ stays empty and Run falls back to std::async.
WaitingThreads::WaitingThreads(unsigned count) {
  threads_.reserve(count);
  for (unsigned thread = 0; thread < count; ++thread) threads_.emplace_back([this] { Serve(); });
}

WaitingThreads::~WaitingThreads() {
  {
    const std::lock_guard lock(mutex_);
    // Setting this under the lock means a thread between its predicate check and its wait cannot
    // miss the notification.
    ending_ = true;
  }
  handed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

RunningTask WaitingThreads::Run(std::packaged_task<void()> task) {
  std::future<void> done = task.get_future();
  {
    const std::lock_guard lock(mutex_);
    if (threads_.empty()) return RunningTask(std::async(std::launch::async, std::move(task)));
    tasks_.push_back(std::move(task));
  }
  // Notifying after the lock is released lets the woken thread take the mutex at once.
  handed_.notify_one();
  return RunningTask(std::move(done));
}

void WaitingThreads::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    handed_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
    // This returns only once the queue is empty, so every task handed over runs before the
    // destructor's joins finish.
    if (tasks_.empty()) return;
    std::packaged_task<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // The lock is released while the task runs, so Run can queue more tasks and other threads can
    // take them.
    lock.unlock();
    task();
    // Let go before the lock is taken: what it held may be large.
    task = {};
    lock.lock();
  }
}

RunningTask RunOn(WaitingThreads* threads, std::packaged_task<void()> task) {
  if (threads != nullptr) return threads->Run(std::move(task));
  return RunningTask(std::async(std::launch::async, std::move(task)));
}

}  // namespace audio
