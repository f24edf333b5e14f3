#include "audio/decoder.h"

#include <stdexcept>

#include "audio/decoder_choice.h"
#include "audio/file.h"

namespace audio {

std::unique_ptr<Decoder> OpenDecoder(const std::string& path) {
  auto decoder = ChooseDecoder(File::OpenRegular(path));
  if (!decoder->HoldsAudio()) throw std::runtime_error("'" + path + "' holds no audio that can be decoded");
  return decoder;
}

}  // namespace audio
