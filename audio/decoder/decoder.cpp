// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoder/decoder.h"

#include <cstdio>

namespace audio {

NoAudio::NoAudio(const std::string& path)
    : std::runtime_error("'" + path + "' holds no audio that can be decoded") {}

// The path goes in quotes and the format text as given: "'a.mkv' is a Matroska or WebM file, which
// this player cannot play".
ForeignContent::ForeignContent(const std::string& path, const std::string& format)
    : std::runtime_error("'" + path + "' is " + format + ", which this player cannot play") {}

namespace {

// Three decimals, as in "stops decoding at 3.250 s"; snprintf stops at 31 characters plus the
// terminator.
std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

DecodingStopped::DecodingStopped(const std::string& path, double seconds, const std::string& reason)
    : std::runtime_error("'" + path + "' stops decoding at " + SecondsText(seconds) +
                         " s: " + reason) {}

}  // namespace audio
