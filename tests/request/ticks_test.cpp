// SPDX-License-Identifier: GPL-2.0-or-later
#include "request/ticks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace request {
namespace {

using std::chrono::milliseconds;

// The largest millisecond count whose ticks, at 10,000 per millisecond, still fit in int64.
constexpr std::int64_t kLongestMilliseconds = std::numeric_limits<std::int64_t>::max() / 10'000;

struct TicksCase {
  std::int64_t milliseconds;
  std::int64_t ticks;
};

constexpr TicksCase kTicksCases[] = {
    {0, 0},
    {1, 10'000},
    {2'000, 20'000'000},
    // The longest play time ticks hold exactly, and past it the longest.
    {kLongestMilliseconds, kLongestMilliseconds * 10'000},
    {kLongestMilliseconds + 1, Ticks::max().count()},
    {std::numeric_limits<std::int64_t>::max(), Ticks::max().count()},
    {-kLongestMilliseconds - 1, Ticks::min().count()},
};

// TicksOfMilliseconds multiplies by 10,000 and saturates instead of overflowing. A count past the
// longest becomes Ticks::max(), and one below its negative becomes Ticks::min().
TEST(TicksTest, MillisecondsBecomeTicksAndThoseBeyondTheRangeItsEnd) {
  for (const TicksCase& given : kTicksCases) {
    EXPECT_EQ(TicksOfMilliseconds(milliseconds(given.milliseconds)).count(), given.ticks)
        << given.milliseconds << " ms";
  }
}

}  // namespace
}  // namespace request
