// SPDX-License-Identifier: GPL-2.0-or-later
// Standard input on POSIX: the loop polls the descriptor and reads it when
// it is ready, so a read never blocks the loop for longer than one copy.

#include "framework/input_watch.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

namespace framework {

namespace {

/// Bytes read at a time.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

struct InputWatch::State {
  State(Application& loop, BytesHandler bytes, EndHandler end)
      : application(loop), onBytes(std::move(bytes)), onEnd(std::move(end)) {}

  void Read() {
    std::array<char, kReadSize> bytes{};
    const ssize_t count = ::read(STDIN_FILENO, bytes.data(), bytes.size());
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count > 0) {
      onBytes(std::span(bytes.data(), static_cast<std::size_t>(count)));
      return;
    }
    Stop();
    onEnd();
  }

  void Stop() noexcept {
    if (!watching) return;
    watching = false;
    application.Unwatch(STDIN_FILENO);
  }

  Application& application;
  BytesHandler onBytes;
  EndHandler onEnd;
  bool watching = true;
};

InputWatch::InputWatch(Application& application, BytesHandler onBytes, EndHandler onEnd)
    : state_(std::make_shared<State>(application, std::move(onBytes), std::move(onEnd))) {
  // The loop's copy of the handler keeps the state alive while it runs, so
  // that a handler may destroy this watch.
  application.Watch(STDIN_FILENO, [state = state_] { state->Read(); });
}

InputWatch::~InputWatch() { Stop(); }

void InputWatch::Stop() noexcept { state_->Stop(); }

}  // namespace framework
