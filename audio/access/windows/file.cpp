// SPDX-License-Identifier: GPL-2.0-or-later
// The file on Windows: opened by CreateFileW with the path's UTF-16, read
// with ReadFile at an offset. The descriptor the decoders that want one get
// is the C runtime's over the same handle.

#include "audio/access/file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "audio/access/windows/system_error.h"
#include "windows/handle.h"
#include "windows/wtf8.h"

namespace audio {

File File::OpenRegular(const std::string& path) {
  // Directories open too (FILE_FLAG_BACKUP_SEMANTICS), so that they are
  // refused for what they are below rather than as "access denied".
  windows::Handle handle(
      ::CreateFileW(windows::WideOfWtf8(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.Valid()) throw LastSystemError("cannot open '" + path + "'");
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(handle.Get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(handle.Get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw std::runtime_error("'" + path + "' is not a regular file");
  }
  const int descriptor =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.Get()), _O_RDONLY | _O_BINARY);
  if (descriptor < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open '" + path + "'");
  handle.Release();  // the descriptor owns it now
  const std::uint64_t size =
      static_cast<std::uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
  return File(descriptor, size, path);
}

void File::Close(int descriptor) noexcept { ::_close(descriptor); }

std::size_t File::ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset) const {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor_));
  // A read at an offset moves the handle's file pointer, which pread does
  // not: the decoders that read through the descriptor find it where they
  // left it.
  LARGE_INTEGER pointer{};
  ::SetFilePointerEx(handle, LARGE_INTEGER{}, &pointer, FILE_CURRENT);
  const struct Restore {
    HANDLE handle;
    LARGE_INTEGER pointer;
    ~Restore() { ::SetFilePointerEx(handle, pointer, nullptr, FILE_BEGIN); }
  } restore{handle, pointer};
  auto* bytes_out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < bytes) {
    // An offset in the OVERLAPPED makes a synchronous handle read there.
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle, bytes_out + done, wanted, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      throw LastSystemError("cannot read '" + path_ + "'");
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace audio
