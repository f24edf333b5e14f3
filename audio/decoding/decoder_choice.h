// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>

#include "audio/access/file.h"
#include "audio/decoder/decoder.h"

namespace audio {

/// The decoder the content of `file` calls for, by its first bytes: MPEG
/// audio goes to libmpg123, Ogg Vorbis to libvorbisfile, the formats whose
/// signature libsndfile knows to libsndfile (or to libmpg123 when libsndfile
/// finds MPEG audio in them), AAC in MP4 files to libfaad2 (on Linux);
/// nothing else is tried. Throws ForeignContent for a
/// file ForeignFormat names, NoAudio for any other content, and what the
/// decoder throws when it cannot open the file.
std::unique_ptr<Decoder> ChooseDecoder(File file);

/// Opens `path` (a path's bytes) with the decoder its content calls for
/// (see ChooseDecoder; no C library prints). Throws when the file cannot be
/// opened or is not a regular file, and NoAudio when it holds no decodable
/// audio.
std::unique_ptr<Decoder> OpenDecoder(const std::string& path);

/// Whether OpenDecoder loads a library at run time to open `path` (on
/// Linux: libfaad2, libFLAC, libopusfile or libsndfile), by the file's first
/// bytes; false for MPEG audio and Ogg Vorbis, whose libraries are linked,
/// for a file that cannot be read or holds no audio, and on Windows, where
/// all are linked. Throws nothing.
bool DecoderLoadsLibrary(const std::string& path);

}  // namespace audio
