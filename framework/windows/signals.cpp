// SPDX-License-Identifier: GPL-2.0-or-later
// The stop signals of a Windows console: Ctrl+C, Ctrl+Break and the
// console's closing (also logoff and shutdown) come as console control
// events, which the system delivers on a thread of its own. They are handed
// on as SIGINT, SIGBREAK and SIGTERM; "ending by the signal" is ending with
// the status the system gives a process that a console control event ended.

#include "framework/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "windows/trace.h"

namespace framework {

namespace {

// What the system's own handler ends a process with on Ctrl+C.
constexpr UINT kControlExitStatus = 0xC000013A;

int SignalOf(DWORD event) noexcept {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    default:
      return SIGTERM;
  }
}

// The console control handler is a plain function: it finds the watcher
// here. One watcher at a time, as on POSIX where the signals are blocked for
// the whole process.
std::mutex watcherLock;
SignalWatcher::Handler* watcherHandler = nullptr;
std::atomic<int>* watcherReceived = nullptr;
// An event that comes after the watcher stopped: it ends the process once
// the default actions are back, as a signal left pending does on POSIX.
std::atomic<int> pendingAfterStop{0};

BOOL WINAPI OnControl(DWORD event) noexcept {
  windows::Trace("console-event");
  const int signal = SignalOf(event);
  {
    const std::lock_guard lock(watcherLock);
    if (watcherHandler == nullptr) return FALSE;  // the default: end the process
    int none = 0;
    watcherReceived->compare_exchange_strong(none, signal);
    (*watcherHandler)(signal);
  }
  // Once this returns from a close, logoff or shutdown event the system
  // ends the process: wait here for the fade and the end it was asked for.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct SignalWatcher::State {
  Handler handler;
  std::atomic<int> received{0};
  bool stopped = false;
};

SignalWatcher::SignalWatcher(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  {
    const std::lock_guard lock(watcherLock);
    watcherHandler = &state_->handler;
    watcherReceived = &state_->received;
  }
  // Without a console there is nothing to watch; a process started with
  // one (or attached to its parent's) gets its events.
  // A process may start with Ctrl+C ignored (a new process group, or
  // inherited from its parent): the player stops on it all the same.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() noexcept {
  // From here an event is swallowed (OnControl stays installed) and only
  // counted, as a blocked signal stays pending on POSIX.
  const std::lock_guard lock(watcherLock);
  if (state_->stopped) return;
  state_->stopped = true;
  static Handler ignore = [](int) {};
  watcherHandler = &ignore;
  watcherReceived = &pendingAfterStop;
}

int SignalWatcher::Received() const noexcept { return state_->received; }

void RestoreDefaultActions() noexcept {
  {
    const std::lock_guard lock(watcherLock);
    watcherHandler = nullptr;
  }
  if (const int signal = pendingAfterStop.load(); signal != 0) RaiseDefault(signal);
}

void RaiseDefault(int) {
  // TerminateProcess rather than ExitProcess: nothing may run after the
  // sound was cut, least of all a library's clean-up that waits for a hung
  // device.
  windows::Trace("terminate");
  ::TerminateProcess(::GetCurrentProcess(), kControlExitStatus);
  std::_Exit(static_cast<int>(kControlExitStatus));
}

void EndOnceHeard(int status) noexcept {
  // Under the lock, which a console event's handling holds from its count
  // to its fade: an event either came first, and its fade and status stand,
  // or it never gets in.
  const std::lock_guard lock(watcherLock);
  if (watcherReceived != nullptr && *watcherReceived != 0) return;
  if (pendingAfterStop != 0) return;
  std::fflush(nullptr);
  windows::Trace("terminate");
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
}

}  // namespace framework
