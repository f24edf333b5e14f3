// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/real_time.h"

#include <pthread.h>
#include <sched.h>

namespace audio::output {
namespace {

// PulseAudio's and PipeWire's own threads run at 5 and above.
constexpr int kRealTimePriority = 4;

}  // namespace

void RaiseToRealTimePriority() noexcept {
  sched_param parameters{};
  parameters.sched_priority = kRealTimePriority;
  pthread_setschedparam(pthread_self(), SCHED_RR, &parameters);
}

}  // namespace audio::output
