// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/access/processors.h"

#include <windows.h>

#include <bit>

namespace audio {

unsigned UsableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // A failed query or an empty mask answers 1; otherwise each set bit of the process mask is one
  // usable processor.
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

}  // namespace audio
