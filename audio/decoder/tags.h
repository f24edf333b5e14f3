// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/access/buffered_reader.h"
#include "audio/access/file.h"
#include "audio/decoder/stored_gain.h"

namespace audio {

/// Whether `bytes` start with the bytes of `magic`.
bool StartsWith(const unsigned char* bytes, std::string_view magic);

/// Whether the bytes at `bytes` (at least 8 readable) start a tag that may
/// follow the last frame: ID3v1, ID3v2, APE or Lyrics3.
bool IsTrailingTag(const unsigned char* bytes);

/// The size in bytes (header, body and footer) of the ID3v2 tag whose ten
/// header bytes are at `bytes`; nothing when they are no ID3v2 header.
std::optional<std::uint64_t> Id3v2TagBytes(const unsigned char* bytes);

/// The byte offset just past the ID3v2 tags (any number in a row) at the
/// start of the file behind `reader` (moving its position), found from their
/// headers alone: 0 when there is none. Lies past the end when a tag claims
/// more than the file holds.
std::uint64_t Id3v2TagsEnd(BufferedReader& reader);

/// The ReplayGain levels that the ID3v2 tags at the start of the file
/// behind `reader` state (moving its position): `TXXX` frames
/// REPLAYGAIN_TRACK_GAIN and the others, else `RVA2` frames (identified
/// "album" for the album, anything else for the track; the master volume's
/// adjustment and peak). Frames are read one by one from their headers and
/// only these frames' bodies are read: a picture's bytes are skipped, never
/// held. Compressed and encrypted frames, and version 2.3 tags that are
/// unsynchronised as a whole, state nothing.
StoredGain Id3v2Gains(BufferedReader& reader);

/// The byte offset where the tags at the end of `file` begin (ID3v1, APE,
/// Lyrics3 v2 and ID3v2 with a footer, a few in any order), found by reading
/// their footers alone: the file's size when it ends in none. A tag that
/// would begin before `audio_start` is taken for no tag.
std::uint64_t TrailingTagsStart(const File& file, std::uint64_t audio_start);

}  // namespace audio
