#pragma once

#include "audio/buffered_reader.h"

namespace audio {

/// What a file's first bytes say it holds, as far as choosing a decoder goes.
enum class Content {
  kMpeg,       ///< MPEG audio frames (layers 1 to 3), after any ID3v2 tags.
  kOggVorbis,  ///< An Ogg stream whose first packet is a Vorbis header.
  kSndfile,    ///< A signature of a format libsndfile reads (WAV, AIFF, FLAC, CAF, Ogg Opus, ...).
  kUnknown,    ///< Anything else: no audio that can be decoded.
};

/// Looks at the start of the file behind `reader` (moving its position).
/// MPEG audio is recognised by several consecutive valid frame headers
/// (random bytes often hold one) anywhere in the first 64 KiB after the
/// ID3v2 tags, or by one valid header right after them.
Content ProbeContent(BufferedReader& reader);

}  // namespace audio
