// SPDX-License-Identifier: GPL-2.0-or-later
// SharedLibrary on Windows: LoadLibraryW and GetProcAddress. The name is
// taken as WTF-8 and searched for in the system's folders only, never in
// the current folder.

#include "audio/access/shared_library.h"

#include <windows.h>

#include <stdexcept>

#include "audio/access/windows/system_error.h"
#include "windows/wtf8.h"

namespace audio {

SharedLibrary::SharedLibrary(const std::string& name)
    : name_(name),
      handle_(
          ::LoadLibraryExW(windows::WideOfWtf8(name).c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR)) {
  if (handle_ == nullptr) {
    const std::system_error error = LastSystemError("cannot load " + name);
    throw std::runtime_error(error.what());
  }
}

void* SharedLibrary::Address(const char* symbol) const {
  const FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), symbol);
  if (address == nullptr) {
    throw std::runtime_error("cannot find " + std::string(symbol) + " in " + name_);
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace audio
