// SPDX-License-Identifier: GPL-2.0-or-later
// Standard output on Windows: the handle behind the C runtime's descriptor
// 1, which the entry point may have pointed at the parent's console.

#include "framework/standard_output.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "windows/wtf8.h"

namespace framework {

namespace {

/// The most one WriteFile or WriteConsoleW is given.
constexpr std::size_t kLargestWrite = 1u << 30;

HANDLE OutputHandle() noexcept { return reinterpret_cast<HANDLE>(::_get_osfhandle(1)); }

bool WriteToConsole(HANDLE console, std::string_view text) noexcept {
  try {
    const std::wstring wide = windows::WideOfWtf8(text);
    std::wstring_view units = wide;
    while (!units.empty()) {
      DWORD written = 0;
      const auto size = static_cast<DWORD>(std::min(units.size(), kLargestWrite));
      if (!::WriteConsoleW(console, units.data(), size, &written, nullptr) || written == 0)
        return false;
      units.remove_prefix(written);
    }
    return true;
  } catch (...) {
    return false;  // out of memory for the conversion
  }
}

// A pipe whose reader has gone says ERROR_NO_DATA (or ERROR_BROKEN_PIPE);
// any failure ends the output alike.
bool WriteToHandle(HANDLE handle, std::string_view text) noexcept {
  while (!text.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min(text.size(), kLargestWrite));
    if (!::WriteFile(handle, text.data(), size, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

StandardOutput::StandardOutput() noexcept = default;

StandardOutput::~StandardOutput() = default;

bool StandardOutput::Write(std::string_view text) noexcept {
  if (closed_ || text.empty()) return !closed_;
  const HANDLE handle = OutputHandle();
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    closed_ = true;
  else if (::GetConsoleMode(handle, &mode))
    closed_ = !WriteToConsole(handle, text);
  else
    closed_ = !WriteToHandle(handle, text);
  return !closed_;
}

}  // namespace framework
