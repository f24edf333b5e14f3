// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/interruption.h"

namespace audio::output {

// The flag first, so that a waiter woken by the event sees it raised.
void Interruption::Raise() noexcept {
  raised_ = true;
  event_.Raise();
}

}  // namespace audio::output
