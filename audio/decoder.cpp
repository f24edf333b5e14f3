// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoder.h"

#include "audio/decoder_choice.h"
#include "audio/file.h"

namespace audio {

NoAudio::NoAudio(const std::string& path)
    : std::runtime_error("'" + path + "' holds no audio that can be decoded") {}

std::unique_ptr<Decoder> OpenDecoder(const std::string& path) {
  auto decoder = ChooseDecoder(File::OpenRegular(path));
  if (!decoder->HoldsAudio()) throw NoAudio(path);
  return decoder;
}

}  // namespace audio
