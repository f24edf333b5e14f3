// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/access/file.h"

namespace audio {

/// Sequential reads of a File through a buffer of its own, so that the many
/// small reads of a decoder cost few system calls. Seeking within the buffer
/// costs nothing.
class BufferedReader {
 public:
  /// Reads `file`, which must outlive the reader, in blocks of `block_bytes`.
  explicit BufferedReader(const File& file, std::size_t block_bytes = 64 * 1024);

  /// Copies up to `bytes` bytes from the current position; fewer only at the
  /// end of the file. Throws std::system_error on a read error.
  std::size_t Read(void* buffer, std::size_t bytes);
  /// Moves the position to byte `offset` (may lie beyond the end).
  void Seek(std::uint64_t offset) { position_ = offset; }
  /// Moves the position as fseek does: by `offset` from the start, the
  /// current position or the end (`whence` SEEK_SET, SEEK_CUR, SEEK_END).
  /// Returns false, without moving, for a position before the start: what
  /// the C libraries' seek callbacks answer.
  bool SeekFrom(std::int64_t offset, int whence);
  /// The current position in bytes.
  std::uint64_t Tell() const { return position_; }
  /// The file's size in bytes, or where EndAt ends it.
  std::uint64_t Size() const { return end_; }
  /// Makes the file end after its first `bytes` bytes for every later read.
  void EndAt(std::uint64_t bytes);

  /// Returns a pointer to `bytes` bytes at the current position without
  /// moving it, or nullptr when fewer remain before the end of the file.
  /// Valid until the next call. `bytes` must not exceed the block size.
  const unsigned char* Peek(std::size_t bytes) { return PeekAt(position_, bytes); }
  /// As Peek, at byte `offset` (the position stays where it is).
  const unsigned char* PeekAt(std::uint64_t offset, std::size_t bytes);

 private:
  bool Buffered(std::uint64_t offset, std::size_t bytes) const;
  std::size_t ReadAt(unsigned char* buffer, std::size_t bytes, std::uint64_t offset) const;
  void Fill(std::uint64_t offset);

  const File& file_;
  std::vector<unsigned char> block_;
  std::uint64_t blockOffset_ = 0;
  std::size_t blockFill_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t end_;
};

}  // namespace audio
