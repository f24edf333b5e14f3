// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

namespace audio {

/// The processors this process may run on (its affinity: `taskset`, a
/// container's limit), at least 1.
unsigned UsableProcessors();

}  // namespace audio
