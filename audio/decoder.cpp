#include "audio/decoder.h"

#include <stdexcept>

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

std::unique_ptr<Decoder> DecoderFor(File file) {
  switch (Probe(file)) {
    case Content::kMpeg:
      return std::make_unique<MpegDecoder>(std::move(file));
    case Content::kOggVorbis:
      return std::make_unique<VorbisDecoder>(std::move(file));
    case Content::kOther:
      break;
  }
  // MPEG audio the probe missed (junk before the first frame, say) still
  // goes to libmpg123 when libsndfile recognises it.
  if (auto decoder = SndfileDecoder::Open(file)) return decoder;
  return std::make_unique<MpegDecoder>(std::move(file));
}

}  // namespace

std::unique_ptr<Decoder> OpenDecoder(const std::string& path) {
  auto decoder = DecoderFor(File::OpenRegular(path));
  if (decoder->Length() == 0) throw std::runtime_error("'" + path + "' holds no audio that can be decoded");
  return decoder;
}

}  // namespace audio
