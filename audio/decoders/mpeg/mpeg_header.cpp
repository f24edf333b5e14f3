// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/mpeg/mpeg_header.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <string_view>

namespace audio {
namespace {

// Bitrates in kbit/s by [table][index]; index 0 (free format) and 15 (bad)
// are refused before the lookup.
constexpr std::array<std::array<unsigned, 15>, 5> kBitrates = {{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG 1 layer 1
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG 1 layer 2
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG 1 layer 3
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG 2/2.5 layer 1
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},  // MPEG 2/2.5 layers 2, 3
}};

// Sampling rates by [version bits][index].
constexpr std::array<std::array<unsigned, 3>, 4> kRates = {{
    {11025, 12000, 8000},   // MPEG 2.5
    {0, 0, 0},              // reserved
    {22050, 24000, 16000},  // MPEG 2
    {44100, 48000, 32000},  // MPEG 1
}};

std::size_t BitrateTable(bool mpeg1, unsigned layer) {
  if (mpeg1) return layer - 1;
  return layer == 1 ? 3 : 4;
}

unsigned SamplesPerFrame(bool mpeg1, unsigned layer) {
  if (layer == 1) return 384;
  if (layer == 2 || mpeg1) return 1152;
  return 576;
}

// A frame lasts samples / rate seconds, so it holds samples / 8 × bitrate
// / rate bytes: this numerator over the rate, in slots, rounded down to
// whole slots (the padding slot makes up for the rounding).
std::uint64_t SlotNumerator(const MpegHeader& header) {
  return std::uint64_t{header.samples / 8 / header.SlotBytes()} * header.bitrate;
}

// The largest free-format frame mpg123 decodes (its buffer for a frame's
// body) and the least body a frame holds besides its header.
constexpr std::uint64_t kLargestFreeFormatBytes = 3456;
constexpr std::uint64_t kSmallestFreeFormatBody = 16;

std::uint32_t BigEndian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

unsigned MpegHeader::UnpaddedBytes() const { return frameBytes - (padded ? SlotBytes() : 0); }

PaddingCycle PaddingCycleOf(const MpegHeader& header) {
  const std::uint64_t remainder = SlotNumerator(header) % header.rate;
  if (remainder == 0) return {};
  const std::uint64_t divisor = std::gcd(remainder, std::uint64_t{header.rate});
  return {static_cast<unsigned>(header.rate / divisor), static_cast<unsigned>(remainder / divisor)};
}

std::optional<MpegHeader> ParseMpegHeader(const unsigned char* bytes, unsigned freeFormatBytes) {
  const std::uint32_t word = BigEndian(bytes);
  if ((word & 0xFFE00000u) != 0xFFE00000u) return std::nullopt;
  const unsigned versionBits = (word >> 19) & 3u;
  const unsigned layer_bits = (word >> 17) & 3u;
  const unsigned bitrate_index = (word >> 12) & 15u;
  const unsigned rate_index = (word >> 10) & 3u;
  const unsigned emphasis = word & 3u;
  if (versionBits == 1 || layer_bits == 0 || (bitrate_index == 0 && freeFormatBytes == 0) ||
      bitrate_index == 15 || rate_index == 3 || emphasis == 2) {
    return std::nullopt;
  }
  MpegHeader header;
  const bool mpeg1 = versionBits == 3;
  header.versionBits = versionBits;
  header.layer = 4 - layer_bits;
  header.rate = kRates[versionBits][rate_index];
  header.channels = ((word >> 6) & 3u) == 3 ? 1 : 2;
  header.samples = SamplesPerFrame(mpeg1, header.layer);
  header.bitrate = kBitrates[BitrateTable(mpeg1, header.layer)][bitrate_index] * 1000;
  header.padded = ((word >> 9) & 1u) != 0;
  header.crc = ((word >> 16) & 1u) == 0;
  if (bitrate_index == 0) {
    header.freeFormatBytes = freeFormatBytes;
    header.frameBytes = freeFormatBytes + (header.padded ? header.SlotBytes() : 0);
    return header;
  }
  const auto slots = static_cast<unsigned>(SlotNumerator(header) / header.rate);
  header.frameBytes = (slots + (header.padded ? 1 : 0)) * header.SlotBytes();
  return header;
}

std::optional<MpegHeader> FreeFormatHeader(BufferedReader& reader, std::uint64_t offset) {
  const unsigned char* bytes = reader.PeekAt(offset, 4);
  if (bytes == nullptr || ParseMpegHeader(bytes) || !ParseMpegHeader(bytes, 1)) {
    return std::nullopt;
  }
  // Frames of the stream share all but the padding, private and mode bits.
  constexpr std::uint32_t kStreamBits = 0xFFFFFC00u;
  const std::uint32_t stream = BigEndian(bytes) & kStreamBits;
  const auto header = ParseMpegHeader(bytes, 1);
  const unsigned padding = header->padded ? header->SlotBytes() : 0;
  // Room for the header of a third frame after two of the largest.
  const std::uint64_t reach =
      std::min<std::uint64_t>(reader.Size() - offset, 2 * kLargestFreeFormatBytes + 8);
  const unsigned char* frames = reader.PeekAt(offset, static_cast<std::size_t>(reach));
  if (frames == nullptr) return std::nullopt;
  const auto StreamHeaderAt = [&](std::uint64_t at) {
    return at + 4 <= reach && (BigEndian(frames + at) & kStreamBits) == stream;
  };
  for (std::uint64_t next = 4 + padding + kSmallestFreeFormatBody;
       next <= kLargestFreeFormatBytes && next < reach; ++next) {
    if (!StreamHeaderAt(next)) continue;
    const auto bytesWithout = static_cast<unsigned>(next - padding);
    const auto second = ParseMpegHeader(frames + next, bytesWithout);
    const std::uint64_t third = next + second->frameBytes;
    if (third + 4 <= reach && !StreamHeaderAt(third)) continue;
    return ParseMpegHeader(bytes, bytesWithout);
  }
  return std::nullopt;
}

namespace {

// A gain field of the LAME extension: a name (1 radio, 2 audiophile), an
// originator (0: not set), a sign and 0.1 dB.
std::optional<double> LameGain(const unsigned char* field, unsigned name) {
  const unsigned bits = (unsigned{field[0]} << 8) | field[1];
  if ((bits >> 13) != name || ((bits >> 10) & 7u) == 0) return std::nullopt;
  const double decibels = (bits & 0x1FFu) / 10.0;
  return (bits & 0x200u) != 0 ? -decibels : decibels;
}

// The LAME extension after the Xing fields that the flags at `tag + 4` say
// are there: the encoder's name (LAME, or ffmpeg's Lavc and Lavf), then
// the peak (of 2^23) and the gains 11 to 18 bytes on.
StoredGain LameGains(const unsigned char* frame, const MpegHeader& header, unsigned tag) {
  const std::uint32_t flags = BigEndian(frame + tag + 4);
  unsigned lame = tag + 8;
  for (const auto& [flag, bytes] : {std::pair{1u, 4u}, {2u, 4u}, {4u, 100u}, {8u, 4u}}) {
    if ((flags & flag) != 0) lame += bytes;
  }
  constexpr unsigned kGainsEnd = 19;
  StoredGain gains;
  if (lame + kGainsEnd > std::min(header.frameBytes, kXingTagReach)) return gains;
  const unsigned char* extension = frame + lame;
  if (std::memcmp(extension, "LAME", 4) != 0 && std::memcmp(extension, "Lavc", 4) != 0 &&
      std::memcmp(extension, "Lavf", 4) != 0) {
    return gains;
  }
  constexpr double kPeakUnit = 8388608.0;  // 2^23
  const std::uint32_t peak = BigEndian(extension + 11);
  gains.track.decibels = LameGain(extension + 15, 1);
  gains.album.decibels = LameGain(extension + 17, 2);
  if (peak > 0) {
    if (gains.track.decibels) gains.track.peak = peak / kPeakUnit;
    if (gains.album.decibels) gains.album.peak = peak / kPeakUnit;
  }
  return gains;
}

}  // namespace

std::optional<XingTag> ParseXingTag(const unsigned char* frame, const MpegHeader& header) {
  if (header.layer != 3) return std::nullopt;
  // The tag follows the side information, which the tag's frame leaves empty.
  const bool mpeg1 = header.versionBits == 3;
  const unsigned side_bytes = header.channels == 2 ? (mpeg1 ? 32 : 17) : (mpeg1 ? 17 : 9);
  const unsigned tag = 4 + (header.crc ? 2 : 0) + side_bytes;
  if (header.frameBytes < tag + 8) return std::nullopt;
  const bool variable = std::memcmp(frame + tag, "Xing", 4) == 0;
  if (!variable && std::memcmp(frame + tag, "Info", 4) != 0) return std::nullopt;
  XingTag result;
  result.variable = variable;
  constexpr std::uint32_t kFramesField = 1;
  if ((BigEndian(frame + tag + 4) & kFramesField) != 0 && header.frameBytes >= tag + 12) {
    result.frames = BigEndian(frame + tag + 8);
  }
  result.gains = LameGains(frame, header, tag);
  return result;
}

}  // namespace audio
