// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reference.h"
#include "test_files.h"

// FLAC fixtures: WAV files of any bit depth written here, encoded by
// Debian's flac, and taken apart byte by byte.
namespace decoding_test {

using Bytes = std::vector<char>;

inline std::string PathOf(const std::string& name) { return TestDirectory() + "/" + name; }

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
      PutLittleEndian(data, static_cast<std::uint64_t>(sample) << (container - bits),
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
  // The first speaker positions in WAV's order (flac wants them named for
  // more than two channels).
  PutLittleEndian(format, channels > 2 ? (1u << channels) - 1 : 0, 4);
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

}  // namespace decoding_test
