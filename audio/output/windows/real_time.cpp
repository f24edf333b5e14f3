// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/real_time.h"

#include <windows.h>

namespace audio::output {

// Below the audio engine's own threads, which run at the multimedia class
// scheduler's "Pro Audio" level, and above every normal thread.
void RaiseToRealTimePriority() noexcept {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}

}  // namespace audio::output
