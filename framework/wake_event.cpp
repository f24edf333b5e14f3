#include "framework/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace framework {

namespace {

int OpenEventDescriptor() {
  const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (descriptor < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create a wake-up event");
  }
  return descriptor;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

WakeEvent::WakeEvent() : descriptor_(OpenEventDescriptor()) {}

void WakeEvent::Set() noexcept {
  // The only failure of a non-blocking add of 1 is a counter near overflow,
  // which still leaves the descriptor readable: nothing to handle.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(descriptor_.Get(), &one, sizeof one);
}

void WakeEvent::Clear() noexcept {
  // Reading resets the counter; EAGAIN means it was already clear.
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(descriptor_.Get(), &count, sizeof count);
}

}  // namespace framework
