// SPDX-License-Identifier: GPL-2.0-or-later
// The ownership of a File's descriptor, the same on every platform; the
// platform's own calls are in file.cpp and windows/file.cpp.

#include <utility>

#include "audio/access/file.h"

namespace audio {

File::File(int descriptor, std::uint64_t size, std::string path)
    : descriptor_(descriptor), size_(size), path_(std::move(path)) {}

File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      size_(other.size_),
      path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) Close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (descriptor_ >= 0) Close(descriptor_);
}

}  // namespace audio
