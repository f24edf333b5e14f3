// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/error_report.h"

namespace framework {

class Timer;

/// A form: the owner of a set of event handlers, without a window. Made by
/// Application::CreateForm, which calls its create handler.
class Form {
 public:
  /// The create handler, set by the form's constructor: called by CreateForm
  /// once the form is built, with the form as sender.
  std::function<void(Form& sender)> OnCreate;

 protected:
  Form() = default;
  ~Form() = default;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
};

/// The application object and its event loop, on one thread.
///
/// The loop runs, on the thread that calls Run, the posted messages in the
/// order they were posted, then the timers that have become due, in the
/// order they became due. Each time that leaves nothing to do it calls
/// OnIdle once, and then sleeps (no polling) until the next timer is due, a
/// message is posted or the end is requested.
///
/// An exception that leaves a form's create handler, the idle handler, a
/// timer handler or a posted message is caught and ends the application as
/// Terminate does. The first one is handed to OnException (or, without one,
/// reported under Title: one line on stderr); one that comes after the end
/// was requested, and every later one, is not.
class Application {
 public:
  /// Called when the queue has become empty; `done` is true on entry. A
  /// handler that sets it to false is called again as soon as the loop has
  /// run whatever has come meanwhile, without sleeping; left true, the loop
  /// sleeps until there is something new to do.
  using IdleHandler = std::function<void(Application& sender, bool& done)>;

  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// Called with an exception that escaped a handler (see above), on the
  /// loop's thread; one that is no std::exception comes as UnknownError().
  /// It must not throw.
  using ExceptionHandler = std::function<void(Application& sender, const std::exception& error)>;

  /// The caption of the error reports made without OnException.
  std::string Title;
  ExceptionHandler OnException;

  /// Builds a form: `Derived(*this, arguments...)`, then calls its OnCreate.
  /// An exception from OnCreate is handled as the loop's are, and ends the
  /// application before Run (Run returns at once).
  template <typename Derived, typename... Arguments>
  std::unique_ptr<Derived> CreateForm(Arguments&&... arguments);

  /// Runs the loop until it reaches the end request; returns at once when
  /// the end was requested before and nothing was posted ahead of it.
  void Run();

  IdleHandler OnIdle;

  /// The end request, like a quit message at the end of the queue: messages
  /// posted before it still run, then Run returns; timers, the idle handler
  /// and messages posted after it do not run any more. A handler running
  /// when it is made finishes first. Thread-safe; later calls do nothing.
  void Terminate() noexcept;
  /// True once the end has been requested (before Run has returned).
  bool Terminated() const noexcept;

  /// Queues `message` to run on the loop's thread and wakes the loop.
  /// Thread-safe. After the end request it is dropped without running.
  void Post(std::function<void()> message);

  /// Calls `handler` on the loop's thread, as a message, each time the loop
  /// finds file descriptor `descriptor` readable, at its end or failed
  /// (poll's POLLIN, POLLHUP, POLLERR), until Unwatch: a handler that does
  /// not read everything is called again. One handler per descriptor; a
  /// second Watch replaces the first. From the loop's thread only.
  void Watch(int descriptor, std::function<void()> handler);
  /// Stops watching `descriptor`; also from its own handler.
  void Unwatch(int descriptor) noexcept;

  /// True once an exception has escaped a handler.
  bool Failed() const noexcept { return failed_; }

 private:
  friend class Timer;
  void AddTimer(Timer& timer);
  void RemoveTimer(Timer& timer) noexcept;
  bool FireDueTimers();
  bool CallIdle();
  bool CallReadyWatchers();

  /// Runs `handler`, handing an exception that escapes it to Fail.
  template <typename Handler>
  void Guarded(Handler&& handler) noexcept;
  void Fail(const std::exception& error) noexcept;

  struct Loop;
  std::unique_ptr<Loop> loop_;
  bool failed_ = false;
};

template <typename Handler>
void Application::Guarded(Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& error) {
    Fail(error);
  } catch (...) {
    Fail(UnknownError());
  }
}

template <typename Derived, typename... Arguments>
std::unique_ptr<Derived> Application::CreateForm(Arguments&&... arguments) {
  static_assert(std::is_base_of_v<Form, Derived>, "a form derives from framework::Form");
  auto form = std::make_unique<Derived>(*this, std::forward<Arguments>(arguments)...);
  if (form->OnCreate) Guarded([&form] { form->OnCreate(*form); });
  return form;
}

}  // namespace framework
