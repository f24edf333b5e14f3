// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/playable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace app {

// A link counts when its target is a regular file. Anything else that is
// not a regular file is refused here: reading a FIFO or a device as a file
// can block for ever or never end.
void CheckPlayableFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open '" + path + "'");
  }
  if (S_ISDIR(status.st_mode)) {
    throw std::runtime_error("'" + path + "' is a directory");
  }
  if (!S_ISREG(status.st_mode)) {
    throw std::runtime_error("'" + path + "' is not a regular file");
  }
  if (::access(path.c_str(), R_OK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open '" + path + "'");
  }
}

}  // namespace app
