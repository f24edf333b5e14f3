// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoder/tags.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The body of a TXXX or RVA2 frame is a few dozen bytes; longer ones are
// not read.
constexpr std::size_t kLongestGainFrame = 1024;

std::uint32_t BigEndian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t Syncsafe(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0] & 0x7Fu} << 21) | (std::uint32_t{bytes[1] & 0x7Fu} << 14) |
         (std::uint32_t{bytes[2] & 0x7Fu} << 7) | std::uint32_t{bytes[3] & 0x7Fu};
}

// The text of an ID3v2 string in `encoding` (0 Latin-1, 1 UTF-16 with a
// byte order mark, 2 UTF-16 big-endian, 3 UTF-8), the parts between
// terminators split off: the values asked for are ASCII, so a UTF-16 unit
// beyond it becomes '?'.
std::vector<std::string> Id3Strings(unsigned encoding, const unsigned char* bytes,
                                    std::size_t size) {
  std::vector<std::string> strings(1);
  if (encoding == 1 || encoding == 2) {
    bool little = false;
    for (std::size_t at = 0; at + 1 < size; at += 2) {
      const unsigned unit = little ? unsigned{bytes[at]} | (unsigned{bytes[at + 1]} << 8u)
                                   : (unsigned{bytes[at]} << 8u) | unsigned{bytes[at + 1]};
      if (encoding == 1 && (unit == 0xFFFE || unit == 0xFEFF)) {
        little = (unit == 0xFFFE) != little;
        continue;
      }
      if (unit == 0) {
        strings.emplace_back();
        little = false;
      } else {
        strings.back() += unit < 0x80 ? static_cast<char>(unit) : '?';
      }
    }
    return strings;
  }
  for (std::size_t at = 0; at < size; ++at) {
    if (bytes[at] == 0) {
      strings.emplace_back();
    } else {
      strings.back() += static_cast<char>(bytes[at]);
    }
  }
  return strings;
}

// TXXX: an encoding, a description and its value.
void TakeUserText(const unsigned char* body, std::size_t size, StoredGain& gain) {
  if (size < 2) return;
  const auto strings = Id3Strings(body[0], body + 1, size - 1);
  if (strings.size() >= 2) TakeGainField(strings[0], strings[1], gain);
}

// RVA2: an identification, then for each channel its type, a signed
// adjustment in 1/512 dB and a peak of a stated number of bits.
void TakeRelativeVolume(const unsigned char* body, std::size_t size, StoredGain& gain) {
  const auto name_end = static_cast<std::size_t>(std::find(body, body + size, 0) - body);
  if (name_end == size) return;
  std::string name(body, body + name_end);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  GainAndPeak& level = name == "album" ? gain.album : gain.track;
  constexpr unsigned kMasterVolume = 1;
  for (std::size_t channel = name_end + 1; channel + 4 <= size;) {
    const unsigned char* fields = body + channel;
    const auto adjustment = static_cast<std::int16_t>((unsigned{fields[1]} << 8u) | fields[2]);
    const unsigned bits = fields[3];
    const std::size_t peak_bytes = (bits + 7) / 8;
    if (peak_bytes > size - channel - 4) return;
    if (fields[0] == kMasterVolume) {
      if (!level.decibels) level.decibels = adjustment / 512.0;
      if (!level.peak && bits > 0 && bits <= 32) {
        std::uint64_t peak = 0;
        for (std::size_t byte = 0; byte < peak_bytes; ++byte)
          peak = (peak << 8u) | fields[4 + byte];
        peak >>= peak_bytes * 8 - bits;
        if (peak > 0)
          level.peak = static_cast<double>(peak) / static_cast<double>(1ull << (bits - 1));
      }
      return;
    }
    channel += 4 + peak_bytes;
  }
}

// The frames of the tag whose header is at `start`, into `gain` (TXXX
// first, RVA2 where TXXX leaves a field unstated).
void TakeTagGains(BufferedReader& reader, std::uint64_t start, std::uint64_t end,
                  StoredGain& gain) {
  const unsigned char* header = reader.PeekAt(start, 10);
  const unsigned version = header[3];
  const unsigned flags = header[5];
  if (version < 2 || version > 4 || (version == 3 && (flags & 0x80u) != 0)) return;
  std::uint64_t offset = start + 10;
  if (version >= 3 && (flags & 0x40u) != 0) {
    const unsigned char* extended = reader.PeekAt(offset, 4);
    if (extended == nullptr) return;
    offset += version == 4 ? Syncsafe(extended) : 4 + std::uint64_t{BigEndian(extended)};
  }
  const std::size_t header_bytes = version == 2 ? 6 : 10;
  StoredGain relative;
  while (offset + header_bytes <= end) {
    const unsigned char* frame = reader.PeekAt(offset, header_bytes);
    if (frame == nullptr || frame[0] == 0) break;  // Padding.
    const std::string_view id(reinterpret_cast<const char*>(frame), version == 2 ? 3 : 4);
    std::uint64_t size =
        version == 2   ? (std::uint64_t{frame[3]} << 16) | (std::uint64_t{frame[4]} << 8) | frame[5]
        : version == 4 ? Syncsafe(frame + 4)
                       : BigEndian(frame + 4);
    std::uint64_t body = offset + header_bytes;
    offset = body + size;
    if (offset > end) break;
    const bool user_text = id == "TXXX" || id == "TXX";
    const bool volume = id == "RVA2";
    if ((!user_text && !volume) || size > kLongestGainFrame) continue;
    if (version >= 3) {
      const unsigned format = frame[9];
      // Compressed or encrypted.
      if ((version == 4 && (format & 0x0Cu) != 0) || (version == 3 && (format & 0xC0u) != 0))
        continue;
      const unsigned extra = version == 4 ? ((format & 0x40u) ? 1 : 0) + ((format & 0x01u) ? 4 : 0)
                                          : ((format & 0x20u) ? 1 : 0);
      if (extra > size) continue;
      body += extra;
      size -= extra;
    }
    const unsigned char* bytes = reader.PeekAt(body, static_cast<std::size_t>(size));
    if (bytes == nullptr) break;
    if (user_text) {
      TakeUserText(bytes, static_cast<std::size_t>(size), gain);
    } else {
      TakeRelativeVolume(bytes, static_cast<std::size_t>(size), relative);
    }
  }
  gain.Complete(relative);
}

}  // namespace

StoredGain Id3v2Gains(BufferedReader& reader) {
  StoredGain gain;
  std::uint64_t offset = 0;
  for (;;) {
    const unsigned char* header = reader.PeekAt(offset, 10);
    const auto bytes = header ? Id3v2TagBytes(header) : std::nullopt;
    if (!bytes) break;
    // The frames end where a footer would begin.
    TakeTagGains(reader, offset, std::min(offset + 10 + Syncsafe(header + 6), reader.Size()), gain);
    offset += *bytes;
  }
  reader.Seek(offset);
  return gain;
}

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
