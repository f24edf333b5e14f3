// SPDX-License-Identifier: GPL-2.0-or-later
// Standard error on Windows: the C runtime's descriptor 2, which the entry
// point has pointed at the caller's handle or the parent's console. A
// process that has neither (a GUI caller that passed no handles) hands the
// text to the debugger's output, which costs nothing when no debugger
// listens: a message box would wait for a click that an unattended caller
// never gives.

#include "framework/standard_error.h"

#include <io.h>
#include <windows.h>

#include <string>

#include "windows/wtf8.h"

namespace framework {

void WriteToStandardError(std::string_view text) noexcept {
  bool written = false;
  while (!text.empty()) {
    const unsigned size = static_cast<unsigned>(std::min<std::size_t>(text.size(), 1u << 30));
    const int count = ::_write(2, text.data(), size);
    if (count <= 0) break;
    written = true;
    text.remove_prefix(static_cast<std::size_t>(count));
  }
  if (written || text.empty()) return;
  try {
    ::OutputDebugStringW(windows::WideOfWtf8(text).c_str());
  } catch (...) {
    // Out of memory: the text is lost, as it would be without a debugger.
  }
}

}  // namespace framework
