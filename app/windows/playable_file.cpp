// SPDX-License-Identifier: GPL-2.0-or-later
// The start-up check of the file on Windows: its attributes, asked for by
// the path's UTF-16, and whether it opens for reading.

#include "app/playable_file.h"

#include <windows.h>

#include <stdexcept>

#include "audio/access/windows/system_error.h"
#include "windows/handle.h"
#include "windows/wtf8.h"

namespace app {

// Devices and pipes ("\\.\pipe\x", "CON", "NUL") are no disk files: reading
// them as a file can block for ever or never end.
void CheckPlayableFile(const std::string& path) {
  const std::wstring wide = windows::WideOfWtf8(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw audio::LastSystemError("cannot open '" + path + "'");
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw std::runtime_error("'" + path + "' is a directory");
  }
  const windows::Handle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.Valid()) throw audio::LastSystemError("cannot open '" + path + "'");
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK) {
    throw std::runtime_error("'" + path + "' is not a regular file");
  }
}

}  // namespace app
