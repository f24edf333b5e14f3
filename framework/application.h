#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace framework {

class Timer;

/// The application object and its event loop, on one thread.
///
/// The loop runs, on the thread that calls Run, the posted messages in the
/// order they were posted, then the timers that have become due, in the
/// order they became due. Each time that leaves nothing to do it calls
/// OnIdle once, and then sleeps (no polling) until the next timer is due, a
/// message is posted or the end is requested.
///
/// An exception that leaves a form's create handler, the idle handler, a
/// timer handler or a posted message is caught; the first one is reported
/// (one line on stderr, ReportError under Title), kept (Error()) and ends the
/// application as Terminate does; one that comes after the end was
/// requested is kept unreported. Later ones are dropped unreported.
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

  void Initialize() {}

  /// Kept for completeness; there is no taskbar and no window to show.
  bool MainFormOnTaskbar = false;
  bool ShowMainForm = true;
  /// The caption of every error report.
  std::string Title;

  /// Builds a form: `Form(*this, arguments...)`, then calls its
  /// FormCreate(form). An exception from FormCreate is reported as the
  /// loop's are, and ends the application before Run (Run returns at once).
  template <typename Form, typename... Arguments>
  std::unique_ptr<Form> CreateForm(Arguments&&... arguments);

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

  /// The first exception reported, or null when none was.
  std::exception_ptr Error() const noexcept { return error_; }

  /// Call in a catch block on the loop's thread: reports the exception being
  /// handled unless one was reported before, and requests the end.
  void HandleException() noexcept;

 private:
  friend class Timer;
  void AddTimer(Timer& timer);
  void RemoveTimer(Timer& timer) noexcept;
  bool FireDueTimers();
  bool CallIdle();

  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::exception_ptr error_;
};

template <typename Form, typename... Arguments>
std::unique_ptr<Form> Application::CreateForm(Arguments&&... arguments) {
  auto form = std::make_unique<Form>(*this, std::forward<Arguments>(arguments)...);
  try {
    form->FormCreate(*form);
  } catch (...) {
    HandleException();
  }
  return form;
}

}  // namespace framework
