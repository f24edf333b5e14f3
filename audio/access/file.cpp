// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/access/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace audio {
namespace {

std::system_error ErrnoError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

File File::OpenRegular(const std::string& path) {
  // O_NONBLOCK so that opening a FIFO with no writer returns at once; the
  // type check below then refuses it.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) throw ErrnoError("cannot open '" + path + "'");
  File file(descriptor, 0, path);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) throw ErrnoError("cannot examine '" + path + "'");
  if (!S_ISREG(status.st_mode)) throw std::runtime_error("'" + path + "' is not a regular file");
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  // Reads of a regular file never block; clearing the flag keeps the
  // descriptor conventional for the libraries it is handed to.
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

void File::Close(int descriptor) noexcept { ::close(descriptor); }

std::size_t File::ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset) const {
  auto* bytes_out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t got =
        ::pread(descriptor_, bytes_out + done, bytes - done, static_cast<off_t>(offset + done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError("cannot read '" + path_ + "'");
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace audio
