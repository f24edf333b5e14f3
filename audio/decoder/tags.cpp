// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoder/tags.h"

#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

namespace audio {
namespace {

// Reads the bytes that end at `end`; false when the file holds fewer.
template <std::size_t kBytes>
bool ReadFooter(const File& file, std::array<unsigned char, kBytes>& bytes, std::uint64_t end) {
  return end >= kBytes && file.ReadAt(bytes.data(), kBytes, end - kBytes) == kBytes;
}

std::uint64_t LittleEndian(const unsigned char* bytes) {
  return std::uint64_t{bytes[0]} | (std::uint64_t{bytes[1]} << 8) |
         (std::uint64_t{bytes[2]} << 16) | (std::uint64_t{bytes[3]} << 24);
}

// The start of a tag of `bytes` bytes that ends at `end`.
std::optional<std::uint64_t> StartOf(std::uint64_t bytes, std::uint64_t end) {
  if (bytes > end) return std::nullopt;
  return end - bytes;
}

// ID3v1: 128 bytes that start with "TAG".
std::optional<std::uint64_t> Id3v1Start(const File& file, std::uint64_t end) {
  std::array<unsigned char, 128> tag{};
  if (!ReadFooter(file, tag, end) || !StartsWith(tag.data(), "TAG")) return std::nullopt;
  return end - tag.size();
}

// APE: a footer whose size counts the items and the footer itself, and a
// header of the footer's size before them when bit 31 of its flags says so.
std::optional<std::uint64_t> ApeStart(const File& file, std::uint64_t end) {
  std::array<unsigned char, 32> footer{};
  if (!ReadFooter(file, footer, end) || !StartsWith(footer.data(), "APETAGEX")) return std::nullopt;
  const std::uint64_t size = LittleEndian(footer.data() + 12);
  const bool header = (footer[23] & 0x80u) != 0;
  if (size < footer.size()) return std::nullopt;
  return StartOf(size + (header ? footer.size() : 0), end);
}

// Lyrics3 v2: six decimal digits giving the size of the tag before them,
// then "LYRICS200".
std::optional<std::uint64_t> Lyrics3Start(const File& file, std::uint64_t end) {
  std::array<unsigned char, 15> trailer{};
  if (!ReadFooter(file, trailer, end) || !StartsWith(trailer.data() + 6, "LYRICS200"))
    return std::nullopt;
  std::uint64_t size = 0;
  for (std::size_t digit = 0; digit < 6; ++digit) {
    if (std::isdigit(trailer[digit]) == 0) return std::nullopt;
    size = size * 10 + (trailer[digit] - '0');
  }
  return StartOf(size + trailer.size(), end);
}

// ID3v2 at the end of a file: a footer "3DI" repeating the header.
std::optional<std::uint64_t> Id3v2FooterStart(const File& file, std::uint64_t end) {
  std::array<unsigned char, 10> footer{};
  if (!ReadFooter(file, footer, end) || !StartsWith(footer.data(), "3DI")) return std::nullopt;
  std::array<unsigned char, 10> header = footer;
  std::memcpy(header.data(), "ID3", 3);
  return StartOf(*Id3v2TagBytes(header.data()), end);
}

std::optional<std::uint64_t> TagEndingAt(const File& file, std::uint64_t end) {
  if (auto start = Id3v1Start(file, end)) return start;
  if (auto start = ApeStart(file, end)) return start;
  if (auto start = Lyrics3Start(file, end)) return start;
  return Id3v2FooterStart(file, end);
}

}  // namespace

bool StartsWith(const unsigned char* bytes, std::string_view magic) {
  return std::memcmp(bytes, magic.data(), magic.size()) == 0;
}

bool IsTrailingTag(const unsigned char* bytes) {
  constexpr std::array<std::string_view, 4> kTags = {"TAG", "ID3", "APETAGEX", "LYRICS"};
  for (const std::string_view tag : kTags) {
    if (StartsWith(bytes, tag)) return true;
  }
  return false;
}

std::optional<std::uint64_t> Id3v2TagBytes(const unsigned char* bytes) {
  if (!StartsWith(bytes, "ID3")) return std::nullopt;
  const std::uint64_t body =
      (std::uint64_t{bytes[6] & 0x7Fu} << 21) | (std::uint64_t{bytes[7] & 0x7Fu} << 14) |
      (std::uint64_t{bytes[8] & 0x7Fu} << 7) | std::uint64_t{bytes[9] & 0x7Fu};
  const bool footer = (bytes[5] & 0x10u) != 0;
  return 10 + body + (footer ? 10 : 0);
}

std::uint64_t TrailingTagsStart(const File& file, std::uint64_t audio_start) {
  // A few tags at most: a file of nothing but tiny tags is not walked through.
  constexpr int kMostTags = 8;
  std::uint64_t end = file.Size();
  for (int tag = 0; tag < kMostTags; ++tag) {
    const auto start = TagEndingAt(file, end);
    if (!start || *start < audio_start) break;
    end = *start;
  }
  return end;
}

std::uint64_t Id3v2TagsEnd(BufferedReader& reader) {
  std::uint64_t offset = 0;
  for (;;) {
    reader.Seek(offset);
    const unsigned char* header = reader.Peek(10);
    const auto bytes = header ? Id3v2TagBytes(header) : std::nullopt;
    if (!bytes) return offset;
    offset += *bytes;
  }
}

}  // namespace audio
