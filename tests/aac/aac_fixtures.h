// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>

#include "fixtures.h"
#include "reference.h"
#include "test_files.h"

// The AAC tests' files: a known signal as WAV, and ffmpeg's AAC encoding of
// it in the container its name asks for.
namespace aac_test {

/// A WAV file `name`.wav of `frames` frames of `signal` (written once per
/// process); returns its path.
inline std::string SourceWav(const std::string& name, unsigned rate, unsigned channels,
                             std::uint64_t frames,
                             fixtures::Signal signal = fixtures::Signal::kNoise) {
  return decoding_test::Fixture(
      name + ".wav", {.rate = rate, .channels = channels, .frames = frames, .signal = signal});
}

/// `source` encoded into `name` by ffmpeg's AAC encoder (perceptual noise
/// substitution off, its noise being random, unless `options` says
/// otherwise), with `options` for the encoder and the muxer; returns its
/// path.
inline std::string EncodeAac(const std::string& source, const std::string& name,
                             const std::string& options = "") {
  const std::string path = decoding_test::PathOf(name);
  const std::string pns = options.find("-aac_pns") == std::string::npos ? "-aac_pns 0 " : "";
  decoding_test::Ffmpeg("-i " + decoding_test::ShellQuoted(source) + " -c:a aac " + pns + options,
                        path);
  return path;
}

}  // namespace aac_test
