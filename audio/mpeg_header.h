#pragma once

#include <cstdint>
#include <optional>

namespace audio {

/// The fields of an MPEG audio frame header (layers 1 to 3, MPEG 1, 2 and
/// 2.5) that locate the next frame.
struct MpegHeader {
  unsigned version_bits = 0;  ///< 3 = MPEG 1, 2 = MPEG 2, 0 = MPEG 2.5.
  unsigned layer = 0;         ///< 1, 2 or 3.
  unsigned rate = 0;          ///< Frames per second of the decoded signal.
  unsigned channels = 0;      ///< 1 or 2.
  unsigned frame_bytes = 0;   ///< Whole frame, header included.
  unsigned samples = 0;       ///< Decoded frames per MPEG frame.

  /// Whether a frame with `other` belongs to the same stream as this one.
  bool SameStream(const MpegHeader& other) const {
    return version_bits == other.version_bits && layer == other.layer && rate == other.rate;
  }
};

/// Parses the four header bytes at `bytes`. Returns nothing for anything that
/// is not a valid header with a known bitrate (free-format frames included,
/// since their size is not in the header).
std::optional<MpegHeader> ParseMpegHeader(const unsigned char* bytes);

/// Whether the bytes at `bytes` (at least 8 readable) start a tag that may
/// follow the last frame: ID3v1, ID3v2, APE or Lyrics3.
bool IsTrailingTag(const unsigned char* bytes);

}  // namespace audio
