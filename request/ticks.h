// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace request {

/// The unit of the request's positions: 100 ns, so 10,000,000 make a second
/// and 10,000 a millisecond.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

/// A request's play time (in milliseconds) in ticks. One beyond the range of
/// ticks (29,000 years, longer than any file) becomes the longest time ticks
/// hold, the shortest likewise.
constexpr Ticks TicksOfMilliseconds(std::chrono::milliseconds time) noexcept {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Ticks::max());
  constexpr auto kShortest = std::chrono::duration_cast<std::chrono::milliseconds>(Ticks::min());
  if (time > kLongest) return Ticks::max();
  if (time < kShortest) return Ticks::min();
  return std::chrono::duration_cast<Ticks>(time);
}

}  // namespace request
