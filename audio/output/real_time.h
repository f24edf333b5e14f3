// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

namespace audio::output {

/// Gives the calling thread a real-time priority where the system allows it
/// (root, an RLIMIT_RTPRIO, a desktop's real-time grant), below a sound
/// server's usual one; elsewhere leaves it as it is. With buffers of tens of
/// milliseconds, a writer that a busy machine wakes late leaves a gap.
void RaiseToRealTimePriority() noexcept;

}  // namespace audio::output
