// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoding/decoder_choice.h"

#include "audio/access/buffered_reader.h"
#include "audio/decoders/aac/aac_decoder.h"
#include "audio/decoders/flac/flac_decoder.h"
#include "audio/decoders/mpeg/mpeg_decoder.h"
#include "audio/decoders/ogg/opus_decoder.h"
#include "audio/decoders/ogg/vorbis_decoder.h"
#include "audio/decoders/sndfile/sndfile_decoder.h"
#include "audio/decoding/content_probe.h"

namespace audio {
namespace {

// A file that ForeignFormat names fails with ForeignContent before ProbeContent runs, so a
// container or image never reaches a decoder or the NoAudio message.
Content Probe(const File& file) {
  BufferedReader reader(file);
  if (const auto format = ForeignFormat(reader)) throw ForeignContent(file.Path(), *format);
  return ProbeContent(reader);
}

}  // namespace

std::unique_ptr<Decoder> ChooseDecoder(File file) {
  const Content content = Probe(file);
  switch (content) {
    case Content::kMpeg:
      return std::make_unique<MpegDecoder>(std::move(file));
    case Content::kOggVorbis:
      return std::make_unique<VorbisDecoder>(std::move(file));
    case Content::kOggOpus:
      return std::make_unique<OpusDecoder>(std::move(file));
    case Content::kFlac:
      return std::make_unique<FlacDecoder>(std::move(file));
    case Content::kSndfile:
      // A container libsndfile finds MPEG audio in (after ID3v2 tags, say)
      // goes to libmpg123 directly.
      if (auto decoder = SndfileDecoder::Open(file)) return decoder;
      return std::make_unique<MpegDecoder>(std::move(file));
    case Content::kIsoMedia:
    case Content::kAdts:
      // One AAC decoder serves both cases, told its container: ISO media goes in as kMp4, ADTS
      // frames as kAdts.
      return std::make_unique<AacDecoder>(
          std::move(file), content == Content::kAdts ? AacContainer::kAdts : AacContainer::kMp4);
    case Content::kUnknown:
      break;
  }
  // Only kUnknown reaches this throw, since every other case returns.
  throw NoAudio(file.Path());
}

std::unique_ptr<Decoder> OpenDecoder(const std::string& path) {
  auto decoder = ChooseDecoder(File::OpenRegular(path));
  // A decoder can open the file and still find no audio in it, so that case fails with NoAudio
  // too, reporting the path as given.
  if (!decoder->HoldsAudio()) throw NoAudio(path);
  return decoder;
}

// On Windows the path goes unused, hence the attribute.
bool DecoderLoadsLibrary([[maybe_unused]] const std::string& path) {
#ifdef _WIN32
  // There every decoder's library is linked into the executable.
  return false;
#else
  try {
    const File file = File::OpenRegular(path);
    BufferedReader reader(file);
    // Only ProbeContent is asked here, not ForeignFormat. kSndfile counts as loading even when
    // OpenDecoder then falls back to MpegDecoder, since libsndfile is tried first.
    switch (ProbeContent(reader)) {
      case Content::kMpeg:
      case Content::kOggVorbis:
      case Content::kUnknown:
        return false;
      case Content::kOggOpus:
      case Content::kFlac:
      case Content::kSndfile:
      case Content::kIsoMedia:
      case Content::kAdts:
        return true;
    }
  } catch (const std::exception&) {
    // Opening it fails the same way, loading nothing.
  }
  // Reached only after opening or probing threw.
  return false;
#endif
}

}  // namespace audio
