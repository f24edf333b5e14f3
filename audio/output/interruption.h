// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>

#ifdef _WIN32
#include "windows/event.h"
#else
#include "posix/event.h"
#endif

namespace audio::output {

/// A flag that one thread raises and that a wait for the output in another
/// notices at once: an eventfd that stays readable once raised.
class Interruption {
 public:
  /// Throws std::system_error when the kernel refuses an eventfd.
  Interruption() = default;

  /// Thread-safe.
  void Raise() noexcept;
  bool Raised() const noexcept { return raised_; }
#ifdef _WIN32
  /// Signalled once raised; for WaitForMultipleObjects beside the output's
  /// own.
  void* Handle() const noexcept { return event_.Get(); }

 private:
  windows::Event event_;
#else
  /// Readable (POLLIN) once raised; for poll() beside the output's own.
  int Descriptor() const noexcept { return event_.Descriptor(); }

 private:
  posix::Event event_;
#endif
  std::atomic<bool> raised_{false};
};

}  // namespace audio::output
