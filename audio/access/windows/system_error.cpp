// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/access/windows/system_error.h"

#include <windows.h>

#include <cerrno>

namespace audio {
namespace {

// One row of the table: a Windows error code and the POSIX errno it is reported as.
struct ErrorCode {
  DWORD windows;
  int posix;
};

// Several Windows codes share one errno, so that every kind of missing path reads as ENOENT.
constexpr ErrorCode kPosixCodes[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_HANDLE_EOF, EIO},
    {ERROR_CRC, EIO},
};

}  // namespace

std::system_error LastSystemError(const std::string& what) {
  const DWORD error = ::GetLastError();
  for (const ErrorCode& code : kPosixCodes) {
    if (code.windows == error) return std::system_error(code.posix, std::generic_category(), what);
  }
  // Codes not in the table keep the Windows number, whose system category supplies the system's
  // own message text.
  return std::system_error(static_cast<int>(error), std::system_category(), what);
}

}  // namespace audio
