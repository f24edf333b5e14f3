// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pulse/pulse_connection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "audio/output/output.h"
#include "audio/output/pulse/pulse_error.h"
#include "audio/output/real_time.h"

namespace audio::output::pulse {
namespace {

struct ProplistFree {
  void operator()(pa_proplist* properties) const noexcept { Pulse().proplist_free(properties); }
};

timespec Remaining(Clock::time_point deadline) {
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

std::string ErrorText(int code) { return PulseCategory().message(code); }

}  // namespace

void Connection::MainloopFree::operator()(pa_threaded_mainloop* mainloop) const noexcept {
  Pulse().threaded_mainloop_free(mainloop);
}

// Without a callback, closing the context does not call back into a
// connection that is being destroyed.
void Connection::ContextClose::operator()(pa_context* context) const noexcept {
  const PulseFunctions& pulse = Pulse();
  pulse.context_set_state_callback(context, nullptr, nullptr);
  pulse.context_disconnect(context);
  pulse.context_unref(context);
}

void Connection::Running::Stop() noexcept {
  if (mainloop == nullptr) return;
  Pulse().threaded_mainloop_stop(mainloop);
  mainloop = nullptr;
}

void OperationUnref::operator()(pa_operation* operation) const noexcept {
  Pulse().operation_unref(operation);
}

Connection::Lock::Lock(const Connection& connection) : mainloop_(connection.mainloop_.get()) {
  Pulse().threaded_mainloop_lock(mainloop_);
}

Connection::Lock::~Lock() { Pulse().threaded_mainloop_unlock(mainloop_); }

Connection::Connection(const std::string& application) {
  const PulseFunctions& pulse = Pulse();
  mainloop_.reset(pulse.threaded_mainloop_new());
  if (!mainloop_) throw std::runtime_error("cannot create libpulse's main loop");
  const std::unique_ptr<pa_proplist, ProplistFree> properties(pulse.proplist_new());
  pulse.proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, application.c_str());
  // Frames go through the socket, not shared memory: at 176 kB/s in five
  // writes a second the copy costs nothing, and PulseAudio 16 handles a
  // client's memfd blocks that reach a monitor's recorder badly (it logs
  // "non-registered memfd ID" for each and has aborted in memblock.c when
  // such a client left).
  pulse.proplist_sets(properties.get(), PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
  context_.reset(pulse.context_new_with_proplist(pulse.threaded_mainloop_get_api(mainloop_.get()),
                                                 application.c_str(), properties.get()));
  if (!context_) throw std::runtime_error("cannot create a libpulse context");
  pulse.context_set_state_callback(context_.get(), OnStateChange, this);
  // Until the thread starts, no lock is needed.
  if (pulse.context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    throw ServerAbsent("no PulseAudio server answers: " +
                       ErrorText(pulse.context_errno(context_.get())));
  }
  if (pulse.threaded_mainloop_start(mainloop_.get()) < 0)
    throw std::runtime_error("cannot start libpulse's thread");
  running_.mainloop = mainloop_.get();
  WaitUntilReady();
}

Connection::~Connection() { Stop(); }

void Connection::WaitUntilReady() {
  const PulseFunctions& pulse = Pulse();
  const auto settled = [&] {
    const pa_context_state_t state = pulse.context_get_state(context_.get());
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  if (Wait(settled, Clock::now() + kAnswerTimeout, nullptr) == Waited::kTimedOut) {
    throw ServerAbsent("the PulseAudio server does not answer");
  }
  const Lock lock(*this);
  if (pulse.context_get_state(context_.get()) != PA_CONTEXT_READY) {
    throw ServerAbsent("no PulseAudio server answers: " +
                       ErrorText(pulse.context_errno(context_.get())));
  }
}

// libpulse's thread inherits the scheduling of whoever starts it; raising
// it from its own first callback instead keeps the caller's thread as it is.
void Connection::OnStateChange(pa_context* /*context*/, void* self) noexcept {
  auto* connection = static_cast<Connection*>(self);
  if (!connection->loopThreadRaised_ &&
      Pulse().threaded_mainloop_in_thread(connection->mainloop_.get()) != 0) {
    RaiseToRealTimePriority();
    connection->loopThreadRaised_ = true;
  }
  connection->Wake();
}

Waited Connection::Wait(const std::function<bool()>& ready, Clock::time_point deadline,
                        const Interruption* interruption) {
  for (;;) {
    // Cleared before the look, so that a callback after it still wakes the poll.
    wakeup_.Clear();
    {
      const Lock lock(*this);
      if (ready()) return Waited::kReady;
    }
    if (interruption != nullptr && interruption->Raised()) return Waited::kInterrupted;
    if (Clock::now() >= deadline) return Waited::kTimedOut;
    pollfd descriptors[] = {{wakeup_.Descriptor(), POLLIN, 0},
                            {interruption != nullptr ? interruption->Descriptor() : -1, POLLIN, 0}};
    const timespec timeout = Remaining(deadline);
    ppoll(descriptors, 2, &timeout, nullptr);
  }
}

bool Connection::Failed() const {
  return !PA_CONTEXT_IS_GOOD(Pulse().context_get_state(context_.get()));
}

void Connection::Check() const {
  if (!Failed()) return;
  const int code = Pulse().context_errno(context_.get());
  if (code == PA_ERR_CONNECTIONTERMINATED)
    throw std::runtime_error("the PulseAudio server closed the connection");
  throw PulseError(code, "the connection to the PulseAudio server failed");
}

void Connection::Stop() noexcept { running_.Stop(); }

}  // namespace audio::output::pulse
