// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace request {

/// `value` rounded to the nearest integer, halves to the even neighbour
/// (0.5 gives 0, 1.5 gives 2, 2.5 gives 2). Values beyond the signed 64-bit
/// range give its limits; NaN gives 0.
inline std::int64_t Round(double value) noexcept {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(value)) return 0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  // The default floating-point environment rounds to nearest, ties to even.
  return static_cast<std::int64_t>(std::nearbyint(value));
}

}  // namespace request
