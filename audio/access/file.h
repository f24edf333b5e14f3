// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace audio {

/// A regular file opened for reading, owned by descriptor. Move-only.
class File {
 public:
  /// Opens `path` (its bytes as given) without blocking and refuses anything
  /// but a regular file. Throws std::system_error "cannot open '<path>': <reason>"
  /// or std::runtime_error "'<path>' is not a regular file".
  static File OpenRegular(const std::string& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  /// The path the file was opened by.
  const std::string& Path() const { return path_; }
  /// The file's size in bytes when it was opened.
  std::uint64_t Size() const { return size_; }
  /// The open descriptor (still owned by this object).
  int Descriptor() const { return descriptor_; }

  /// Reads up to `bytes` bytes at byte `offset`; fewer only at the end of the
  /// file. Throws std::system_error on a read error.
  std::size_t ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset) const;

 private:
  File(int descriptor, std::uint64_t size, std::string path);
  /// Closes an open descriptor: the platform's own call (file.cpp and
  /// windows/file.cpp), the ownership around it the same on both
  /// (file_ownership.cpp).
  static void Close(int descriptor) noexcept;

  int descriptor_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
};

}  // namespace audio
