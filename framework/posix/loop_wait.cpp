// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/loop_wait.h"

#include <poll.h>

#include <ctime>

#include "posix/event.h"

namespace framework {

namespace {

// Splits the duration into whole seconds and the nanoseconds left over, as ppoll's timespec wants
// them; 1.5 s gives {1, 500000000}.
timespec TimeSpecOf(std::chrono::steady_clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
  return timespec{static_cast<std::time_t>(seconds.count()),
                  static_cast<long>(nanoseconds.count())};
}

}  // namespace

struct LoopWait::State {
  posix::Event wake;
  std::vector<pollfd> descriptors;
};

LoopWait::LoopWait() : state_(std::make_unique<State>()) {}

LoopWait::~LoopWait() = default;

void LoopWait::Raise() noexcept { state_->wake.Raise(); }

void LoopWait::Wait(std::span<const int> descriptors,
                    std::optional<std::chrono::steady_clock::duration> timeout,
                    std::vector<int>& ready) {
  auto& polled = state_->descriptors;
  // Slot 0 is the wake eventfd: assign(1, ...) reuses the vector's storage on each call and puts
  // it first, so the scan below starts after it and the wake descriptor never appears in `ready`.
  polled.assign(1, pollfd{state_->wake.Descriptor(), POLLIN, 0});
  for (const int descriptor : descriptors) polled.push_back(pollfd{descriptor, POLLIN, 0});
  if (timeout) {
    const timespec limit = TimeSpecOf(*timeout);
    ::ppoll(polled.data(), polled.size(), &limit, nullptr);
  } else {
    ::ppoll(polled.data(), polled.size(), nullptr, nullptr);
  }
  // Cleared whatever ended ppoll (a raise, a ready descriptor, the timeout or a signal), so a
  // raise made before this point wakes only this one wait.
  state_->wake.Clear();
  ready.clear();
  for (auto descriptor = polled.begin() + 1; descriptor != polled.end(); ++descriptor) {
    // POLLNVAL counts too, so a descriptor that is not open is still reported, and its handler
    // runs.
    if ((descriptor->revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0)
      ready.push_back(descriptor->fd);
  }
}

}  // namespace framework
