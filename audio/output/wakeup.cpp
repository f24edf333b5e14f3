#include "audio/output/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace audio::output {

Wakeup::Wakeup() : descriptor_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create an eventfd");
}

Wakeup::~Wakeup() { close(descriptor_); }

void Wakeup::Raise() noexcept {
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and then it is readable already.
  [[maybe_unused]] const ssize_t written = write(descriptor_, &one, sizeof one);
}

void Wakeup::Clear() noexcept {
  std::uint64_t count = 0;
  // Non-blocking: an unraised descriptor just says EAGAIN.
  [[maybe_unused]] const ssize_t read = ::read(descriptor_, &count, sizeof count);
}

}  // namespace audio::output
