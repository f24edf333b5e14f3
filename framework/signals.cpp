// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "posix/event.h"
#include "posix/file_descriptor.h"

namespace framework {

namespace {

// The one set of stop signals: blocked and watched by the constructor, and given back their
// default action by RestoreDefaultActions.
sigset_t WatchedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

void BlockInThisThread(const sigset_t& signals) {
  // pthread_sigmask returns the error instead of setting errno.
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot block the stop signals");
  }
}

int OpenSignalDescriptor(const sigset_t& signals) {
  // SFD_NONBLOCK lets DeliverPending read until the queue is empty: with nothing pending the read
  // fails with EAGAIN instead of blocking the watcher's thread.
  const int descriptor = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (descriptor < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot watch the stop signals");
  }
  return descriptor;
}

/// Blocks first, so that no signal can take its default action between here
/// and the watcher's first read.
posix::FileDescriptor BlockAndWatch(const sigset_t& signals) {
  BlockInThisThread(signals);
  return posix::FileDescriptor(OpenSignalDescriptor(signals));
}

}  // namespace

struct SignalWatcher::State {
  State(Handler onSignal, const sigset_t& signals)
      : handler(std::move(onSignal)), signalDescriptor(BlockAndWatch(signals)) {}

  // The stop event's slot only wakes poll: Stop sets `stopping` before raising it, so the loop
  // test sees the flag once poll returns. An interrupted poll returns -1 and the loop simply polls
  // again.
  void Watch() {
    std::array<pollfd, 2> descriptors{
        {{signalDescriptor.Get(), POLLIN, 0}, {stop.Descriptor(), POLLIN, 0}}};
    while (!stopping) {
      if (::poll(descriptors.data(), descriptors.size(), -1) > 0) {
        DeliverPending();
      }
    }
  }

  void DeliverPending() {
    signalfd_siginfo information{};
    while (::read(signalDescriptor.Get(), &information, sizeof information) ==
           static_cast<ssize_t>(sizeof information)) {
      // One read per pending signal, so two SIGINTs queued together give two handler calls.
      const int signal = static_cast<int>(information.ssi_signo);
      int none = 0;
      // Only a `received` of 0 is replaced, so it keeps the first signal: SIGINT then SIGTERM
      // leaves SIGINT's number, while the handler still hears both.
      received.compare_exchange_strong(none, signal);
      handler(signal);
    }
  }

  Handler handler;
  posix::FileDescriptor signalDescriptor;
  posix::Event stop;
  std::atomic<bool> stopping{false};
  std::atomic<int> received{0};
  std::thread thread;
};

SignalWatcher::SignalWatcher(Handler handler)
    : state_(std::make_unique<State>(std::move(handler), WatchedSignals())) {
  // The thread holds a raw pointer to the state; the destructor's Stop joins it before the
  // unique_ptr frees the state.
  state_->thread = std::thread([state = state_.get()] { state->Watch(); });
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() noexcept {
  // A joined thread is no longer joinable, which makes later calls, including the destructor's,
  // return here.
  if (!state_->thread.joinable()) return;
  state_->stopping = true;
  state_->stop.Raise();
  state_->thread.join();
}

int SignalWatcher::Received() const noexcept { return state_->received; }

void RestoreDefaultActions() noexcept {
  const sigset_t signals = WatchedSignals();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Default actions are set before unblocking, so a signal already pending is delivered with its
  // default action, not ignored or handled.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// Same order as RestoreDefaultActions, for one signal; the fallback status for SIGTERM (15) is 128
// + 15 = 143.
void RaiseDefault(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// Here the process's own end is quick: the caller releases and returns.
void EndOnceHeard(int) noexcept {}

}  // namespace framework
