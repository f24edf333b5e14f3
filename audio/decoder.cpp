#include "audio/decoder.h"

#include <stdexcept>
#include <string>

#include "audio/buffered_reader.h"
#include "audio/content_probe.h"
#include "audio/file.h"
#include "audio/mpeg_decoder.h"
#include "audio/sndfile_decoder.h"
#include "audio/vorbis_decoder.h"

namespace audio {
namespace {

Content Probe(const File& file) {
  BufferedReader reader(file);
  return ProbeContent(reader);
}

std::string NoAudio(const std::string& path) {
  return "'" + path + "' holds no audio that can be decoded";
}

std::unique_ptr<Decoder> DecoderFor(File file) {
  switch (Probe(file)) {
    case Content::kMpeg:
      return std::make_unique<MpegDecoder>(std::move(file));
    case Content::kOggVorbis:
      return std::make_unique<VorbisDecoder>(std::move(file));
    case Content::kSndfile:
      // A container libsndfile finds MPEG audio in (after ID3v2 tags, say)
      // goes to libmpg123 directly.
      if (auto decoder = SndfileDecoder::Open(file)) return decoder;
      return std::make_unique<MpegDecoder>(std::move(file));
    case Content::kUnknown:
      break;
  }
  throw std::runtime_error(NoAudio(file.Path()));
}

}  // namespace

std::unique_ptr<Decoder> OpenDecoder(const std::string& path) {
  auto decoder = DecoderFor(File::OpenRegular(path));
  if (!decoder->HoldsAudio()) throw std::runtime_error(NoAudio(path));
  return decoder;
}

}  // namespace audio
