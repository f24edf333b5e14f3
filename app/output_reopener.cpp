// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/output_reopener.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/process_time.h"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstWait = 100ms;
constexpr auto kLongestWait = 1s;
// A try that costs CPU (ALSA's pipewire plugin, loaded and set up anew each
// time, takes some 40 ms) waits at least this many times its cost before
// the next, up to kLongestCostlyWait: waiting for a server costs at most
// 1 % of a core.
constexpr int kCostFactor = 100;
constexpr auto kLongestCostlyWait = 5s;
// How long the destructor waits for a try under way before it leaves the
// thread to end on its own.
constexpr auto kEndWait = 100ms;

}  // namespace

struct OutputReopener::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  framework::Application* application = nullptr;
  Receiver opened;
  bool cancelled = false;
  bool finished = false;
};

OutputReopener::OutputReopener(framework::Application& application, Opener open, Receiver opened)
    : shared_(std::make_shared<Shared>()) {
  shared_->application = &application;
  shared_->opened = std::move(opened);
  std::thread([shared = shared_, open = std::move(open)] {
    std::chrono::milliseconds wait = kFirstWait;
    for (;;) {
      std::shared_ptr<audio::output::Output> output;
      const std::chrono::nanoseconds before = framework::ProcessCpuTime();
      try {
        output = open();
      } catch (const std::exception&) {
        // Tried again after the wait: the server may be on its way up.
      }
      const std::chrono::nanoseconds pause = std::max<std::chrono::nanoseconds>(
          wait, std::min<std::chrono::nanoseconds>(
                    (framework::ProcessCpuTime() - before) * kCostFactor, kLongestCostlyWait));
      std::unique_lock lock(shared->mutex);
      if (shared->cancelled) break;
      if (output) {
        // Posted under the lock, so that the destructor, once it holds the
        // lock, knows no message of this thread will come after it.
        shared->application->Post([opened = shared->opened, output] { opened(std::move(output)); });
        break;
      }
      if (shared->changed.wait_for(lock, pause, [&] { return shared->cancelled; })) break;
      wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestWait);
    }
    const std::lock_guard lock(shared->mutex);
    shared->finished = true;
    shared->changed.notify_all();
  }).detach();
}

OutputReopener::~OutputReopener() {
  std::unique_lock lock(shared_->mutex);
  shared_->cancelled = true;
  shared_->changed.notify_all();
  // Only the try's own thread holds on to the shared state after this.
  shared_->changed.wait_for(lock, kEndWait, [this] { return shared_->finished; });
}

}  // namespace app
