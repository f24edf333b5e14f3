// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/buffered_reader.h"
#include "audio/file.h"

namespace audio {

/// What a file's first bytes say it holds, as far as choosing a decoder goes.
enum class Content {
  kMpeg,       ///< MPEG audio frames (layers 1 to 3), after any ID3v2 tags.
  kOggVorbis,  ///< An Ogg stream whose first packet is a Vorbis header.
  kOggOpus,    ///< An Ogg stream whose first packet is an Opus header.
  kFlac,       ///< FLAC: `fLaC` after any ID3v2 tags, or FLAC frames without it.
  kSndfile,    ///< A signature of a format libsndfile reads (WAV, AIFF, CAF, ...).
  kIsoMedia,   ///< An ISO base media file (MP4, M4A, M4B, 3GP, QuickTime).
  kAdts,       ///< AAC in ADTS frames, after any ID3v2 tags.
  kUnknown,    ///< Anything else: no audio that can be decoded.
};

/// What a file that holds something other than audio the player reads is,
/// by its first bytes, for a message: "a Matroska or WebM file", "a PNG
/// image", ... (containers such as Matroska, AVI and ASF, images,
/// documents, archives, programs). Nothing for any other content, MPEG audio
/// after ID3v2 tags or junk included. Moves the position of `reader`.
std::optional<std::string> ForeignFormat(BufferedReader& reader);

/// What ChooseDecoder throws for a file ForeignFormat names: "'PATH' is
/// FORMAT, which this player cannot play".
class ForeignContent : public std::runtime_error {
 public:
  ForeignContent(const std::string& path, const std::string& format);
};

/// Looks at the start of the file behind `reader` (moving its position).
/// MPEG audio is recognised by several consecutive valid frame headers
/// (random bytes often hold one) anywhere in the first 64 KiB after the
/// ID3v2 tags, or by one valid header right after them. FLAC without its
/// `fLaC` is recognised by a frame header right after the tags, or by two
/// of the same stream in the first 64 KiB.
Content ProbeContent(BufferedReader& reader);

/// The byte offset just past the ID3v2 tags (any number in a row) at the
/// start of the file behind `reader` (moving its position), found from their
/// headers alone: 0 when there is none. Lies past the end when a tag claims
/// more than the file holds.
std::uint64_t Id3v2TagsEnd(BufferedReader& reader);

/// The byte offset where the tags at the end of `file` begin (ID3v1, APE,
/// Lyrics3 v2 and ID3v2 with a footer, a few in any order), found by reading
/// their footers alone: the file's size when it ends in none. A tag that
/// would begin before `audio_start` is taken for no tag.
std::uint64_t TrailingTagsStart(const File& file, std::uint64_t audio_start);

}  // namespace audio
