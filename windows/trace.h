// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <windows.h>

#include <cstdio>

namespace windows {

/// In a build configured with -DVESKAR_TRACE=ON (bench/windows_bench.py's),
/// writes "veskar-trace: MOMENT SECONDS\n" to the standard error handle,
/// SECONDS being the performance counter, which under wine is Linux's
/// CLOCK_MONOTONIC_RAW: the bench sets the player's moments (a console
/// event, the stream's restart, the last frame heard by the endpoint's
/// clock) beside its own. `moment` is one word. Otherwise does nothing.
/// Thread-safe: one WriteFile a line.
inline void Trace([[maybe_unused]] const char* moment) noexcept {
#ifdef VESKAR_TRACE
  LARGE_INTEGER counter;
  LARGE_INTEGER frequency;
  ::QueryPerformanceCounter(&counter);
  ::QueryPerformanceFrequency(&frequency);
  char line[96];
  const int length = std::snprintf(
      line, sizeof line, "veskar-trace: %s %.6f\n", moment,
      static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart));
  DWORD written = 0;
  if (length > 0)
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(length), &written,
                nullptr);
#endif
}

}  // namespace windows
