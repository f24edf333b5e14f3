// SPDX-License-Identifier: GPL-2.0-or-later
// Files made by Debian's encoders, decoded by the player and by each
// format's own decoder: the same frames, from the same first frame.
#include "reference.h"

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace {

using decoding_test::Align;
using decoding_test::DecodeOwn;
using decoding_test::HasProgram;
using decoding_test::ReadWav;
using decoding_test::RunCommand;
using decoding_test::ShellQuoted;
using decoding_test::TestDirectory;

// Three seconds of a sweep and noise made by sox, as 16-bit WAV.
std::string SourceWav(const std::string& name, unsigned rate, unsigned channels) {
  const std::string path = TestDirectory() + "/" + name + ".wav";
  RunCommand("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " +
             ShellQuoted(path) + " synth 3 sine 200-2000 brownnoise vol 0.5");
  return path;
}

TEST(Reference, SixteenBitFlacDecodesAsFlacDecodesIt) {
  if (!HasProgram("sox") || !HasProgram("flac")) GTEST_SKIP() << "sox or flac missing";
  const std::string wav = SourceWav("flac16", 44100, 2);
  const std::string flac = TestDirectory() + "/flac16.flac";
  const std::string decoded = TestDirectory() + "/flac16.decoded.wav";
  RunCommand("flac -s -f -o " + ShellQuoted(flac) + " " + ShellQuoted(wav));
  RunCommand("flac -s -f -d -o " + ShellQuoted(decoded) + " " + ShellQuoted(flac));
  const auto alignment = Align(DecodeOwn(flac), ReadWav(decoded));
  EXPECT_EQ(alignment.lag, 0);
  EXPECT_EQ(alignment.lengthDifference, 0);
  EXPECT_EQ(alignment.largestDifference, 0.0);
}

}  // namespace
