// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace audio {

/// The fields of an ADTS frame header (AAC in a `.aac` file) that matter
/// for finding and decoding its frames.
struct AdtsHeader {
  unsigned profile = 0;      ///< The object type less 1 (1: AAC LC).
  unsigned rateIndex = 0;    ///< The sampling frequency index (below 13).
  unsigned channels = 0;     ///< The channel configuration (0: in the stream).
  unsigned headerBytes = 0;  ///< 7, or 9 with a CRC.
  unsigned frameBytes = 0;   ///< The whole frame, header included.
  unsigned blocks = 0;       ///< Raw data blocks in the frame (1 to 4).

  /// Whether `other` is a frame of the same stream.
  bool SameStream(const AdtsHeader& other) const {
    return profile == other.profile && rateIndex == other.rateIndex && channels == other.channels &&
           blocks == other.blocks;
  }
};

/// The sampling rates of the frequency indices.
inline constexpr std::array<unsigned, 13> kAdtsRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

/// The header of 7 bytes at `bytes`, when it is one: the sync word and
/// layer 0, a defined rate, and a frame that holds its header.
inline std::optional<AdtsHeader> ParseAdtsHeader(const unsigned char* bytes) {
  if (bytes[0] != 0xFF || (bytes[1] & 0xF6u) != 0xF0u) return std::nullopt;
  AdtsHeader header;
  header.profile = bytes[2] >> 6;
  header.rateIndex = (bytes[2] >> 2) & 0x0Fu;
  header.channels = ((bytes[2] & 0x01u) << 2) | (bytes[3] >> 6);
  header.headerBytes = (bytes[1] & 0x01u) != 0 ? 7 : 9;
  header.frameBytes = ((bytes[3] & 0x03u) << 11) | (unsigned{bytes[4]} << 3) | (bytes[5] >> 5);
  header.blocks = (bytes[6] & 0x03u) + 1;
  if (header.rateIndex >= kAdtsRates.size() || header.frameBytes <= header.headerBytes)
    return std::nullopt;
  return header;
}

}  // namespace audio
