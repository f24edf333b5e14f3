#pragma once

#include "posix/event.h"

namespace audio::output {

/// An eventfd that one thread raises (from a real-time callback too: one
/// write, no lock) and another waits for in poll() beside other descriptors.
using Wakeup = posix::Event;

}  // namespace audio::output
