// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace request {

/// The unit of the request's positions: 100 ns, so 10,000,000 make a second
/// and 10,000 a millisecond.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

}  // namespace request
