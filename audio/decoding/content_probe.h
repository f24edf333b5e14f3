// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/access/buffered_reader.h"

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

/// Looks at the start of the file behind `reader` (moving its position).
/// MPEG audio is recognised by several consecutive valid frame headers
/// (random bytes often hold one) anywhere in the first 64 KiB after the
/// ID3v2 tags, or by one valid header right after them. FLAC without its
/// `fLaC` is recognised by a frame header right after the tags, or by two
/// of the same stream in the first 64 KiB.
Content ProbeContent(BufferedReader& reader);

}  // namespace audio
