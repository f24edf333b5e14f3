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
/// The loop sleeps until the next timer, posted message or end request. Each
/// time its queue has become empty it calls OnIdle. An exception that leaves
/// a form's create handler, the idle handler, a timer handler or a posted
/// message is reported once (ReportError under Title) and ends the loop; the
/// first such exception is kept for the caller (Error()).
class Application {
 public:
  /// Called when the queue has become empty; `done` is true on entry.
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

  /// Runs the loop until the end request has been processed.
  void Run();

  IdleHandler OnIdle;

  /// The end request: the loop ends once it reaches it. Thread-safe.
  void Terminate() noexcept;
  bool Terminated() const noexcept;

  /// Queues `message` to run on the loop's thread. Thread-safe.
  void Post(std::function<void()> message);

  /// The first exception reported, or null when none was.
  std::exception_ptr Error() const noexcept { return error_; }

  /// Reports the exception being handled and ends the application.
  void HandleException() noexcept;

 private:
  friend class Timer;
  void AddTimer(Timer& timer);
  void RemoveTimer(Timer& timer);
  void TimersChanged() noexcept;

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
