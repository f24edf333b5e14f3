// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "framework/application.h"

namespace framework {

/// Standard input read on behalf of an application's loop: what each read
/// brings, and then its end, handed to the loop's thread as it comes.
/// Whatever standard input is (a pipe, a file, a terminal or console) is
/// read as its platform reads it: on POSIX the loop watches the descriptor
/// and reads when it is ready; on Windows a reader thread reads the handle
/// (a console in UTF-16, handed on as WTF-8) and posts each read to the
/// loop, reading again once the loop has taken it.
class InputWatch {
 public:
  /// The bytes of one read, in the order read; never empty.
  using BytesHandler = std::function<void(std::span<const char> bytes)>;
  /// The end of the input: nothing more comes. A read error ends it too, as
  /// does the lack of a standard input.
  using EndHandler = std::function<void()>;

  /// Starts watching: `onBytes` for every read and then `onEnd` once, each
  /// called on the loop's thread of `application` (which must outlive the
  /// watch), until the end or Stop. Throws std::system_error when the
  /// system refuses what the watch needs.
  InputWatch(Application& application, BytesHandler onBytes, EndHandler onEnd);
  /// Stops watching.
  ~InputWatch();
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

  /// From the loop's thread, also from a handler: once it returns, neither
  /// handler is called any more. A read that is under way is given up.
  /// Idempotent.
  void Stop() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace framework
