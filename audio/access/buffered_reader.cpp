// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/access/buffered_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace audio {

BufferedReader::BufferedReader(const File& file, std::size_t block_bytes)
    : file_(file), block_(block_bytes), end_(file.Size()) {}

void BufferedReader::EndAt(std::uint64_t bytes) {
  // A limit past the file is clamped: EndAt(5000) on a 4000-byte file gives an end of 4000.
  end_ = std::min(bytes, file_.Size());
  blockFill_ = 0;  // The block may hold bytes past the new end.
}

std::size_t BufferedReader::ReadAt(unsigned char* buffer, std::size_t bytes,
                                   std::uint64_t offset) const {
  // Reads are cut at end_: 200 bytes at offset 3900 with an end of 4000 read 100.
  if (offset >= end_) return 0;
  return file_.ReadAt(
      buffer, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, end_ - offset)), offset);
}

bool BufferedReader::Buffered(std::uint64_t offset, std::size_t bytes) const {
  return offset >= blockOffset_ && offset + bytes <= blockOffset_ + blockFill_;
}

void BufferedReader::Fill(std::uint64_t offset) {
  blockFill_ = 0;  // Stays empty if the read throws.
  blockOffset_ = offset;
  blockFill_ = ReadAt(block_.data(), block_.size(), offset);
}

std::size_t BufferedReader::Read(void* buffer, std::size_t bytes) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < bytes) {
    // Refills only when the next byte lies outside the block.
    if (!Buffered(position_, 1)) {
      // A request larger than a block skips the copy through the buffer.
      if (bytes - done >= block_.size()) {
        // The direct read may be short, and the loop ends after it either way.
        const std::size_t got = ReadAt(out + done, bytes - done, position_);
        done += got;
        position_ += got;
        break;
      }
      Fill(position_);
      // Nothing more before end_: the count read so far is returned.
      if (blockFill_ == 0) break;
    }
    const auto start = static_cast<std::size_t>(position_ - blockOffset_);
    // With a 4096-byte block at 0, position 4000 and 200 bytes wanted, 96 are copied and the next
    // pass refills at 4096.
    const std::size_t count = std::min(bytes - done, blockFill_ - start);
    std::memcpy(out + done, block_.data() + start, count);
    done += count;
    position_ += count;
  }
  return done;
}

const unsigned char* BufferedReader::PeekAt(std::uint64_t offset, std::size_t bytes) {
  if (!Buffered(offset, bytes)) {
    Fill(offset);
    // Null when fewer than `bytes` remain before end_ or `bytes` exceeds the block; the pointer
    // lasts until the next Fill or EndAt.
    if (blockFill_ < bytes) return nullptr;
  }
  return block_.data() + (offset - blockOffset_);
}

bool BufferedReader::SeekFrom(std::int64_t offset, int whence) {
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<std::int64_t>(position_);
  if (whence == SEEK_END) base = static_cast<std::int64_t>(end_);
  // A position before 0 is refused and left unchanged; one past end_ is kept, and reads there
  // return 0.
  if (base + offset < 0) return false;
  position_ = static_cast<std::uint64_t>(base + offset);
  return true;
}

}  // namespace audio
