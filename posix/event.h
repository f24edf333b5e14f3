// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "posix/file_descriptor.h"

namespace posix {

/// An eventfd that one thread waits for in poll() (POLLIN), beside other
/// descriptors, and any thread raises. Raising it several times before it is
/// cleared wakes once.
class Event {
 public:
  /// Throws std::system_error when the kernel refuses an eventfd.
  Event() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (descriptor_.Get() < 0)
      throw std::system_error(errno, std::generic_category(), "cannot create an eventfd");
  }

  /// Makes the descriptor readable until Clear. Thread-safe and
  /// async-signal-safe: one write, no lock (so also from a real-time thread).
  void Raise() noexcept {
    // Only a counter at its maximum refuses, and then it is readable already.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(descriptor_.Get(), &one, sizeof one);
  }

  /// Makes the descriptor unreadable again.
  void Clear() noexcept {
    // Non-blocking: one that was not raised just says EAGAIN.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(descriptor_.Get(), &count, sizeof count);
  }

  int Descriptor() const noexcept { return descriptor_.Get(); }

 private:
  FileDescriptor descriptor_;
};

}  // namespace posix
