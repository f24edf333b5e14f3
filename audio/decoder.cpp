// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoder.h"

#include <cstdio>

#include "audio/decoder_choice.h"
#include "audio/file.h"

namespace audio {

NoAudio::NoAudio(const std::string& path)
    : std::runtime_error("'" + path + "' holds no audio that can be decoded") {}

namespace {

// Three decimals, so 3.25 seconds reads "3.250"; snprintf writes at most 31 characters and the
// terminator into the buffer.
std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

DecodingStopped::DecodingStopped(const std::string& path, double seconds, const std::string& reason)
    : std::runtime_error("'" + path + "' stops decoding at " + SecondsText(seconds) +
                         " s: " + reason) {}

// HoldsAudio runs on the decoder ChooseDecoder picks for the regular file, and may measure its
// length; a signal without one frame becomes NoAudio naming the path.
std::unique_ptr<Decoder> OpenDecoder(const std::string& path) {
  auto decoder = ChooseDecoder(File::OpenRegular(path));
  if (!decoder->HoldsAudio()) throw NoAudio(path);
  return decoder;
}

}  // namespace audio
