// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/process_time.h"

#include <time.h>

namespace framework {

std::chrono::nanoseconds ProcessCpuTime() noexcept {
  timespec time{};
  // A failing clock_gettime gives zero, the value the header gives for a system that cannot tell.
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time) != 0) return {};
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

}  // namespace framework
