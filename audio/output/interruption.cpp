#include "audio/output/interruption.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace audio::output {

Interruption::Interruption() : descriptor_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create an eventfd");
}

Interruption::~Interruption() { close(descriptor_); }

void Interruption::Raise() noexcept {
  raised_ = true;
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and then it is readable already.
  [[maybe_unused]] const ssize_t written = write(descriptor_, &one, sizeof one);
}

}  // namespace audio::output
