// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/application.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/error_report.h"
#include "framework/loop_wait.h"
#include "framework/timer.h"

namespace framework {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct Application::Loop {
  enum class Next { kMessage, kEmpty, kEnd };

  /// Moves the next message to run into `message`, or says why there is none.
  Next Take(std::function<void()>& message) {
    const std::lock_guard lock(mutex);
    if (endRequested && messagesBeforeEnd == 0) {
      return Next::kEnd;
    }
    if (messages.empty()) {
      return Next::kEmpty;
    }
    message = std::move(messages.front());
    messages.pop_front();
    if (endRequested) {
      --messagesBeforeEnd;
    }
    return Next::kMessage;
  }

  std::optional<Clock::time_point> EarliestDue() const {
    std::optional<Clock::time_point> earliest;
    for (const Timer* timer : timers) {
      if (timer->Enabled() && (!earliest || timer->Due() < *earliest)) {
        earliest = timer->Due();
      }
    }
    return earliest;
  }

  /// Sleeps until the wake event is set, a watched descriptor is ready or
  /// the earliest timer is due; the ready descriptors go to `ready`. An
  /// early return (a signal) is harmless: the loop finds nothing and sleeps
  /// again.
  void Sleep() {
    watched.clear();
    for (const Watch& watch : watches) watched.push_back(watch.descriptor);
    const auto due = EarliestDue();
    std::optional<Clock::duration> timeout;
    if (due) timeout = std::max(*due - Clock::now(), Clock::duration::zero());
    wake.Wait(watched, timeout, ready);
  }

  bool IsRegistered(const Timer* timer) const {
    return std::find(timers.begin(), timers.end(), timer) != timers.end();
  }

  LoopWait wake;

  std::mutex mutex;
  std::deque<std::function<void()>> messages;  // guarded by mutex
  std::size_t messagesBeforeEnd = 0;           // guarded by mutex
  std::atomic<bool> endRequested{false};       // written under mutex

  struct Watch {
    int descriptor;
    std::function<void()> handler;
  };

  // Touched on the loop's thread only.
  std::vector<Watch> watches;
  std::vector<int> watched;
  std::vector<int> ready;
  std::vector<Timer*> timers;
  std::vector<Timer*> dueTimers;
};

Application::Application() : loop_(std::make_unique<Loop>()) {}

Application::~Application() = default;

void Application::Run() {
  // The queue starts empty, so the first pass calls the idle handler.
  bool idleOwed = true;
  for (;;) {
    std::function<void()> message;
    Loop::Next next = Loop::Next::kEmpty;
    while ((next = loop_->Take(message)) == Loop::Next::kMessage) {
      Guarded(message);
      message = nullptr;
      idleOwed = true;
    }
    if (next == Loop::Next::kEnd) {
      return;
    }
    idleOwed = FireDueTimers() || idleOwed;
    if (Terminated()) {
      continue;  // to reach the end request behind the messages before it
    }
    if (idleOwed) {
      idleOwed = !CallIdle();
      if (idleOwed || Terminated()) {
        continue;
      }
    }
    loop_->Sleep();
    idleOwed = CallReadyWatchers() || idleOwed;
  }
}

void Application::Terminate() noexcept {
  {
    const std::lock_guard lock(loop_->mutex);
    if (loop_->endRequested) {
      return;
    }
    loop_->messagesBeforeEnd = loop_->messages.size();
    loop_->endRequested = true;
  }
  loop_->wake.Raise();
}

bool Application::Terminated() const noexcept { return loop_->endRequested; }

void Application::Post(std::function<void()> message) {
  if (!message) {
    return;
  }
  {
    const std::lock_guard lock(loop_->mutex);
    if (loop_->endRequested) {
      return;
    }
    loop_->messages.push_back(std::move(message));
  }
  loop_->wake.Raise();
}

void Application::Fail(const std::exception& error) noexcept {
  // Once the end is requested (a signal), what fails is what the end cut
  // short: the process ends as asked, without a line about it.
  if (!failed_ && !Terminated()) {
    if (OnException) {
      OnException(*this, error);
    } else {
      ReportError(Title, error.what());
    }
  }
  failed_ = true;
  Terminate();
}

void Application::AddTimer(Timer& timer) { loop_->timers.push_back(&timer); }

void Application::RemoveTimer(Timer& timer) noexcept { std::erase(loop_->timers, &timer); }

bool Application::FireDueTimers() {
  // The due timers are chosen once per pass, so that a timer re-armed with
  // interval 0 cannot keep the loop from its messages and its idle call.
  const auto now = Clock::now();
  auto& due = loop_->dueTimers;
  due.clear();
  std::copy_if(loop_->timers.begin(), loop_->timers.end(), std::back_inserter(due),
               [now](const Timer* timer) { return timer->Enabled() && timer->Due() <= now; });
  std::stable_sort(due.begin(), due.end(), [](const Timer* left, const Timer* right) {
    return left->Due() < right->Due();
  });
  bool fired = false;
  for (Timer* timer : due) {
    if (Terminated()) {
      break;
    }
    // An earlier handler may have destroyed, disabled or re-armed this one.
    if (!loop_->IsRegistered(timer) || !timer->Enabled() || timer->Due() > now) {
      continue;
    }
    fired = true;
    Guarded([timer] { timer->Fire(); });
  }
  return fired;
}

void Application::Watch(int descriptor, std::function<void()> handler) {
  Unwatch(descriptor);
  loop_->watches.push_back({descriptor, std::move(handler)});
}

void Application::Unwatch(int descriptor) noexcept {
  std::erase_if(loop_->watches,
                [descriptor](const Loop::Watch& watch) { return watch.descriptor == descriptor; });
}

bool Application::CallReadyWatchers() {
  bool called = false;
  for (const int descriptor : loop_->ready) {
    if (Terminated()) break;
    // A handler before may have unwatched it, or replaced its handler.
    const auto watch = std::find_if(
        loop_->watches.begin(), loop_->watches.end(),
        [descriptor](const Loop::Watch& candidate) { return candidate.descriptor == descriptor; });
    if (watch == loop_->watches.end()) continue;
    const std::function<void()> handler = watch->handler;
    called = true;
    Guarded(handler);
  }
  loop_->ready.clear();
  return called;
}

bool Application::CallIdle() {
  bool done = true;
  // A copy, because the handler may replace OnIdle while it runs.
  const IdleHandler handler = OnIdle;
  if (handler) Guarded([&] { handler(*this, done); });
  return done;
}

}  // namespace framework
