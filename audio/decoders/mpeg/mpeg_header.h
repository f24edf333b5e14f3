// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>

#include "audio/access/buffered_reader.h"
#include "audio/decoder/stored_gain.h"

namespace audio {

/// The fields of an MPEG audio frame header (layers 1 to 3, MPEG 1, 2 and
/// 2.5) that locate the next frame.
struct MpegHeader {
  unsigned versionBits = 0;  ///< 3 = MPEG 1, 2 = MPEG 2, 0 = MPEG 2.5.
  unsigned layer = 0;        ///< 1, 2 or 3.
  unsigned rate = 0;         ///< Frames per second of the decoded signal.
  unsigned channels = 0;     ///< 1 or 2.
  unsigned bitrate = 0;      ///< Bits per second.
  unsigned frameBytes = 0;   ///< Whole frame, header included.
  unsigned samples = 0;      ///< Decoded frames per MPEG frame.
  bool padded = false;       ///< Whether the frame holds the padding slot.
  bool crc = false;          ///< Whether a CRC follows the header.
  /// The bytes of a free-format frame without its padding slot (the
  /// stream's, which no header tells); 0 for a frame of a known bitrate,
  /// whose bitrate is 0 then.
  unsigned freeFormatBytes = 0;

  /// Whether a frame with `other` belongs to the same stream as this one.
  bool SameStream(const MpegHeader& other) const {
    return versionBits == other.versionBits && layer == other.layer && rate == other.rate;
  }
  /// Whether a frame with `other` differs from this one at most in its
  /// padding: of the same stream, channel count and bitrate.
  bool SameBitrate(const MpegHeader& other) const {
    return SameStream(other) && channels == other.channels && bitrate == other.bitrate;
  }
  /// The bytes of a frame with this header without its padding slot.
  unsigned UnpaddedBytes() const;
  /// The bytes the padding slot adds (4 in layer 1, else 1).
  unsigned SlotBytes() const { return layer == 1 ? 4 : 1; }
};

/// How the padding of a stream of constant bitrate repeats. The bytes per
/// frame that the bitrate calls for are a fraction in general (417.96 at
/// 128 kbit/s and 44,100 Hz); an encoder keeps to it exactly by padding
/// `padded` of every `frames` frames, in a pattern that repeats after
/// `frames` frames (at most 49 for any bitrate and sampling rate).
struct PaddingCycle {
  unsigned frames = 1;
  unsigned padded = 0;
};

/// The cycle of a stream of frames with `header`'s bitrate and rate.
PaddingCycle PaddingCycleOf(const MpegHeader& header);

/// Parses the four header bytes at `bytes`. Returns nothing for anything that
/// is not a valid header with a known bitrate, and for a free-format frame
/// unless `freeFormatBytes` gives the size of its stream's unpadded frames
/// (which the header does not tell; see FreeFormatHeader).
std::optional<MpegHeader> ParseMpegHeader(const unsigned char* bytes, unsigned freeFormatBytes = 0);

/// The header of the free-format frame at byte `offset` of `reader`, its
/// size found as the distance to the next frame header of its stream
/// (confirmed by a third, unless the stream ends after two frames). Nothing
/// when no free-format header is there or no frame follows it within the
/// largest free-format frame that mpg123 decodes.
std::optional<MpegHeader> FreeFormatHeader(BufferedReader& reader, std::uint64_t offset);

/// What the Xing or Info tag of a layer 3 stream's first frame declares.
struct XingTag {
  /// Whether it names itself "Xing" (written for variable bitrates) rather
  /// than "Info" (constant bitrate).
  bool variable = false;
  /// The MPEG frames of audio that follow the tag's own frame, when given.
  std::optional<std::uint32_t> frames;
  /// The ReplayGain levels of a LAME extension (written by LAME and by
  /// ffmpeg's encoder): its radio gain for the track, its audiophile gain
  /// for the album, its peak for both.
  StoredGain gains;
};

/// The bytes from a frame's start that ParseXingTag reads at most: the
/// header, a CRC, side information, the Xing fields and the LAME extension
/// up to its gains.
inline constexpr unsigned kXingTagReach = 4 + 2 + 32 + 120 + 20;

/// Reads the Xing or Info tag of the frame at `frame`, whose header is
/// `header` (kXingTagReach bytes readable, or the whole frame when it is
/// shorter). Nothing when the frame holds no such tag.
std::optional<XingTag> ParseXingTag(const unsigned char* frame, const MpegHeader& header);

}  // namespace audio
