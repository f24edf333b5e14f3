// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "reference.h"
#include "test_files.h"

// FLAC fixtures: WAV files of any bit depth written here, encoded by
// Debian's flac, and taken apart byte by byte.
namespace decoding_test {

using Bytes = std::vector<char>;

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

inline void PutLittleEndian(Bytes& bytes, std::uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A WAVE_FORMAT_EXTENSIBLE file of `bits` valid bits (left-justified in
// whole bytes, as WAV stores them): a sweep on each channel under noise,
// near full scale, so that every bit is used.
inline void WriteWav(const std::string& path, unsigned bits, unsigned rate, unsigned channels,
                     std::uint64_t frames) {
  const unsigned container = (bits + 7) / 8 * 8;
  Bytes data;
  std::uint32_t noise = 12345;
  const double largest = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    for (unsigned channel = 0; channel < channels; ++channel) {
      noise = noise * 1664525u + 1013904223u;
      const double time = static_cast<double>(frame) / rate;
      const double sweep = std::sin(2 * M_PI * (200.0 * (channel + 1)) * time * (1 + time));
      const double value = 0.6 * sweep + 0.35 * (static_cast<double>(noise) / 4294967296.0 - 0.5);
      const auto sample = static_cast<std::int64_t>(std::lround(value * largest));
      // 8-bit WAV is unsigned, wider WAV signed.
      const std::int64_t offset = container == 8 ? 128 : 0;
      PutLittleEndian(data, static_cast<std::uint64_t>((sample << (container - bits)) + offset),
                      static_cast<int>(container / 8));
    }
  }
  Bytes format;
  PutLittleEndian(format, 0xFFFE, 2);
  PutLittleEndian(format, channels, 2);
  PutLittleEndian(format, rate, 4);
  PutLittleEndian(format, std::uint64_t{rate} * channels * container / 8, 4);
  PutLittleEndian(format, channels * container / 8, 2);
  PutLittleEndian(format, container, 2);
  PutLittleEndian(format, 22, 2);
  PutLittleEndian(format, bits, 2);
  // The speaker positions of FLAC's channel orders (flac wants them named
  // for more than two channels): up to 5.1, then 6.1 and 7.1 with side
  // channels.
  constexpr std::array<std::uint32_t, 9> kSpeakers = {0, 0, 0, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
  PutLittleEndian(format, channels < kSpeakers.size() ? kSpeakers[channels] : 0, 4);
  // KSDATAFORMAT_SUBTYPE_PCM.
  for (const int byte : {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}) {
    format.push_back(static_cast<char>(byte));
  }
  Bytes file{'R', 'I', 'F', 'F'};
  PutLittleEndian(file, 4 + 8 + format.size() + 8 + data.size(), 4);
  for (const char c : std::string("WAVEfmt ")) file.push_back(c);
  PutLittleEndian(file, format.size(), 4);
  file.insert(file.end(), format.begin(), format.end());
  for (const char c : std::string("data")) file.push_back(c);
  PutLittleEndian(file, data.size(), 4);
  file.insert(file.end(), data.begin(), data.end());
  WriteBytes(path, file);
}

// Encodes a signal of `bits` by `flac OPTIONS`; returns the FLAC file's path.
inline std::string EncodeFlac(const std::string& name, unsigned bits, unsigned rate,
                              unsigned channels, std::uint64_t frames,
                              const std::string& options = "") {
  const std::string wav = PathOf(name + ".wav");
  const std::string flac = PathOf(name + ".flac");
  WriteWav(wav, bits, rate, channels, frames);
  RunCommand("flac -s -f " + options + " -o " + ShellQuoted(flac) + " " + ShellQuoted(wav));
  return flac;
}

// What `flac -d OPTIONS` makes of `flac`.
inline Signal FlacDecode(const std::string& flac, const std::string& options = "") {
  const std::string wav = flac + ".reference.wav";
  RunCommand("flac -s -f -d " + options + " -o " + ShellQuoted(wav) + " " + ShellQuoted(flac));
  return ReadWav(wav);
}

// The byte offset of the first frame: past `fLaC` and the metadata blocks.
inline std::size_t FirstFrameOffset(const Bytes& flac) {
  std::size_t offset = 4;
  for (;;) {
    const auto header = [&](std::size_t i) {
      return static_cast<unsigned char>(flac.at(offset + i));
    };
    const bool last = (header(0) & 0x80) != 0;
    offset += 4 + ((std::size_t{header(1)} << 16) | (std::size_t{header(2)} << 8) | header(3));
    if (last) return offset;
  }
}

// STREAMINFO's total of samples (36 bits from byte 13 of its body).
inline void SetTotalSamples(Bytes& flac, std::uint64_t total) {
  constexpr std::size_t kTotal = 4 + 4 + 13;
  flac[kTotal] = static_cast<char>((flac[kTotal] & 0xF0) | ((total >> 32) & 0x0F));
  for (std::size_t i = 0; i < 4; ++i) {
    flac[kTotal + 1 + i] = static_cast<char>((total >> (8 * (3 - i))) & 0xFF);
  }
}

inline unsigned char HeaderCrc(const Bytes& bytes, std::size_t start, std::size_t count) {
  unsigned crc = 0;
  for (std::size_t i = start; i < start + count; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit)
      crc = ((crc & 0x80u) != 0 ? (crc << 1) ^ 0x07u : crc << 1) & 0xFFu;
  }
  return static_cast<unsigned char>(crc);
}

// CRC-16 (polynomial x^16 + x^15 + x^2 + 1) that ends a FLAC frame.
inline std::uint16_t FrameCrc(const Bytes& bytes) {
  unsigned crc = 0;
  for (const char byte : bytes) {
    crc ^= unsigned{static_cast<unsigned char>(byte)} << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = ((crc & 0x8000u) != 0 ? (crc << 1) ^ 0x8005u : crc << 1) & 0xFFFFu;
  }
  return static_cast<std::uint16_t>(crc);
}

// A frame or sample number as FLAC codes it (UTF-8, extended to 36 bits).
inline Bytes CodedNumber(std::uint64_t number) {
  if (number < 0x80) return {static_cast<char>(number)};
  for (unsigned bytes = 2; bytes <= 7; ++bytes) {
    const unsigned bits = (bytes == 7 ? 0 : 7 - bytes) + 6 * (bytes - 1);
    if (number >= (std::uint64_t{1} << bits)) continue;
    Bytes coded{static_cast<char>(((0xFF00u >> bytes) & 0xFFu) | (number >> (6 * (bytes - 1))))};
    for (unsigned i = bytes - 1; i-- > 0;) {
      coded.push_back(static_cast<char>(0x80u | ((number >> (6 * i)) & 0x3Fu)));
    }
    return coded;
  }
  throw std::invalid_argument("a number of more than 36 bits");
}

// The length of the coded number at `offset`, and its value.
inline std::pair<std::size_t, std::uint64_t> ReadCodedNumber(const Bytes& bytes,
                                                             std::size_t offset) {
  const auto lead = static_cast<unsigned char>(bytes[offset]);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  while (length < 8 && (lead & (0x80u >> length)) != 0) ++length;
  std::uint64_t number = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    number = (number << 6) | (static_cast<unsigned char>(bytes[offset + i]) & 0x3Fu);
  }
  return {length, number};
}

/// A frame of a fixed-block stream, taken apart.
struct FlacFrame {
  Bytes header_start;  // Sync, block size and rate codes, channels and depth.
  std::uint64_t number = 0;
  Bytes header_end;  // The block size and rate the codes leave to the header.
  Bytes body;        // The subframes, without the CRC-16.
};

// The frame header at `offset`, when there is one: its length, else 0.
inline std::size_t FrameHeaderLength(const Bytes& flac, std::size_t offset, FlacFrame& frame) {
  if (offset + 16 > flac.size() || static_cast<unsigned char>(flac[offset]) != 0xFF ||
      static_cast<unsigned char>(flac[offset + 1]) != 0xF8) {
    return 0;
  }
  const auto [coded, number] = ReadCodedNumber(flac, offset + 4);
  const unsigned block_code = static_cast<unsigned char>(flac[offset + 2]) >> 4;
  const unsigned rate_code = static_cast<unsigned char>(flac[offset + 2]) & 0x0Fu;
  std::size_t extra = block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
  extra += rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
  const std::size_t length = 4 + coded + extra;
  if (HeaderCrc(flac, offset, length) != static_cast<unsigned char>(flac[offset + length]))
    return 0;
  frame.header_start.assign(flac.begin() + static_cast<long>(offset),
                            flac.begin() + static_cast<long>(offset + 4));
  frame.number = number;
  frame.header_end.assign(flac.begin() + static_cast<long>(offset + 4 + coded),
                          flac.begin() + static_cast<long>(offset + length));
  return length + 1;
}

/// The frames of a fixed-block FLAC file that flac made: each header is
/// found by its CRC-8 and the number after the one before.
inline std::vector<FlacFrame> FramesOfFixedBlocks(const Bytes& flac) {
  std::vector<FlacFrame> frames;
  std::size_t offset = FirstFrameOffset(flac);
  FlacFrame frame;
  std::size_t header = FrameHeaderLength(flac, offset, frame);
  while (header > 0) {
    std::size_t next = offset + header;
    FlacFrame following;
    std::size_t next_header = 0;
    for (; next + 2 < flac.size(); ++next) {
      next_header = FrameHeaderLength(flac, next, following);
      if (next_header > 0 && following.number == frame.number + 1) break;
      next_header = 0;
    }
    const std::size_t end = next_header > 0 ? next : flac.size();
    frame.body.assign(flac.begin() + static_cast<long>(offset + header),
                      flac.begin() + static_cast<long>(end - 2));
    frames.push_back(frame);
    offset = end;
    frame = following;
    header = next_header;
  }
  return frames;
}

/// `frame` as a frame of a variable-block stream, whose header holds the
/// number of its first sample.
inline Bytes VariableBlockFrame(const FlacFrame& frame, std::uint64_t first_sample) {
  Bytes bytes = frame.header_start;
  bytes[1] = static_cast<char>(0xF9);
  const Bytes number = CodedNumber(first_sample);
  bytes.insert(bytes.end(), number.begin(), number.end());
  bytes.insert(bytes.end(), frame.header_end.begin(), frame.header_end.end());
  bytes.push_back(static_cast<char>(HeaderCrc(bytes, 0, bytes.size())));
  bytes.insert(bytes.end(), frame.body.begin(), frame.body.end());
  const std::uint16_t crc = FrameCrc(bytes);
  bytes.push_back(static_cast<char>(crc >> 8));
  bytes.push_back(static_cast<char>(crc & 0xFF));
  return bytes;
}

}  // namespace decoding_test
