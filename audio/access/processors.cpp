// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/access/processors.h"

#include <sched.h>

#include <algorithm>

namespace audio {

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed affinity query answers 1, and the count of a successful one is never below 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

}  // namespace audio
