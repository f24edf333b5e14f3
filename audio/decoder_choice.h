// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "audio/decoder.h"
#include "audio/file.h"

namespace audio {

/// The decoder the content of `file` calls for, by its first bytes: MPEG
/// audio goes to libmpg123, Ogg Vorbis to libvorbisfile, the formats whose
/// signature libsndfile knows to libsndfile (or to libmpg123 when libsndfile
/// finds MPEG audio in them), AAC in MP4 files to libfaad2 (on Linux);
/// nothing else is tried. Throws ForeignContent for a
/// file ForeignFormat names, NoAudio for any other content, and what the
/// decoder throws when it cannot open the file.
std::unique_ptr<Decoder> ChooseDecoder(File file);

}  // namespace audio
