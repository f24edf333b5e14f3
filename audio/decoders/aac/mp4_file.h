// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/access/buffered_reader.h"
#include "audio/decoder/stored_gain.h"

namespace audio {

/// Where a table of a sample table box (`stts`, `stsc`, `stsz`, `stco` or
/// `co64`) lies in the file: only its place is kept, its entries are read
/// as needed.
struct Mp4Table {
  std::uint64_t entries = 0;  ///< Entries the box states (within the box).
  std::uint64_t offset = 0;   ///< The byte of the first entry.
};

/// The AAC track of an ISO base media file (MP4, M4A, M4B, 3GP), as its
/// `moov` box describes it.
struct AacTrack {
  /// The AudioSpecificConfig of the `esds` box, as libfaad2 takes it.
  std::vector<unsigned char> decoderConfig;
  unsigned channels = 0;          ///< The sample entry's channel count.
  std::uint32_t timescale = 0;    ///< Ticks per second of the media (`mdhd`).
  Mp4Table timeToSample;          ///< `stts`: (count, duration) pairs.
  Mp4Table sampleToChunk;         ///< `stsc`: (first chunk, samples, entry) triples.
  Mp4Table sampleSizes;           ///< `stsz`: one size per sample, unless `uniformSize`.
  std::uint32_t uniformSize = 0;  ///< The size of every sample, or 0.
  Mp4Table chunkOffsets;          ///< `stco` or `co64`: one offset per chunk.
  bool longOffsets = false;       ///< `co64`: offsets of 8 bytes.
  /// The edit list's first edit that plays media: where it starts and how
  /// long it lasts, in media ticks.
  std::optional<std::uint64_t> editStart;
  std::optional<std::uint64_t> editDuration;
  /// Media ticks in a tick of the movie's time scale (rounded up), in which
  /// the edit's duration is stated: muxers round it to that.
  std::uint64_t editPrecision = 1;
  /// iTunes' gapless information (`iTunSMPB`): the frames of priming and the
  /// frames the signal holds.
  std::optional<std::uint64_t> statedPriming;
  std::optional<std::uint64_t> statedFrames;
  /// The ReplayGain levels of the freeform items
  /// (com.apple.iTunes:replaygain_track_gain and the others).
  StoredGain gains;
};

/// Reads the boxes of the file behind `reader` (the `moov` box before or
/// after the media data) and returns its first AAC track. Throws
/// ForeignContent for `path` when the file is fragmented (`moof`, `mvex`),
/// holds no audio track, or only audio that is not AAC (ALAC, encrypted
/// entries, MP3, AC-3, ...): "'PATH' is a fragmented MP4 file, which this
/// player cannot play"; and NoAudio when its boxes are damaged.
AacTrack ReadMp4Track(BufferedReader& reader, const std::string& path);

/// The fields of an iTunSMPB value ("00000000 00000840 000001CA
/// 00000000000A1F30 ..."): priming and frames, when it is well formed.
struct GaplessInfo {
  std::uint64_t priming = 0;
  std::uint64_t frames = 0;
};
std::optional<GaplessInfo> ParseGaplessInfo(const std::string& text);

/// `value` ticks of `from` per second as ticks of `to` per second, rounded
/// down (`from` above 0).
std::uint64_t ScaleTime(std::uint64_t value, std::uint64_t to, std::uint64_t from);

}  // namespace audio
