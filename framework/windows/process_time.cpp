// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/process_time.h"

#include <windows.h>

#include <cstdint>

namespace framework {
namespace {

// FILETIME counts in units of 100 ns.
std::chrono::nanoseconds FromFileTime(const FILETIME& time) {
  // The high and low 32-bit halves join into one count of 100-ns units.
  const std::uint64_t units =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // Times 100 gives nanoseconds; a signed 64-bit count holds about 292 years of them.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(units) * 100);
}

}  // namespace

// Sums the CPU time the process has spent in kernel and user mode; a failed query gives a zero
// duration instead of throwing.
std::chrono::nanoseconds ProcessCpuTime() noexcept {
  FILETIME creation{};
  FILETIME exit{};
  FILETIME kernel{};
  FILETIME user{};
  // GetProcessTimes fills all four outputs, so creation and exit times are fetched too.
  if (GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user) == 0) return {};
  return FromFileTime(kernel) + FromFileTime(user);
}

}  // namespace framework
