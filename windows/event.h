// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <windows.h>

#include <system_error>

#include "windows/handle.h"

namespace windows {

/// A manual-reset event that one thread waits for (WaitForMultipleObjects),
/// beside other handles, and any thread raises. Raising it several times
/// before it is cleared wakes once.
class Event {
 public:
  /// Throws std::system_error when the system refuses an event.
  Event() : handle_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!handle_.Valid())
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "cannot create an event");
  }

  /// Signals the event until Clear. Thread-safe; takes no lock.
  void Raise() noexcept { ::SetEvent(handle_.Get()); }

  /// Makes the event unsignalled again.
  void Clear() noexcept { ::ResetEvent(handle_.Get()); }

  /// The handle to wait for, still owned.
  HANDLE Get() const noexcept { return handle_.Get(); }

 private:
  Handle handle_;
};

}  // namespace windows
