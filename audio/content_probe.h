#pragma once

#include "audio/buffered_reader.h"

namespace audio {

/// What a file's first bytes say it holds, as far as choosing a decoder goes.
enum class Content {
  kMpeg,       ///< MPEG audio frames (layers 1 to 3), after any ID3v2 tags.
  kOggVorbis,  ///< An Ogg stream whose first packet is a Vorbis header.
  kOther,      ///< Anything else: left to libsndfile to recognise or refuse.
};

/// Looks at the start of the file behind `reader` (moving its position).
/// MPEG audio is recognised only by several consecutive valid frame headers,
/// since random bytes often look like one.
Content ProbeContent(BufferedReader& reader);

}  // namespace audio
