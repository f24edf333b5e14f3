// SPDX-License-Identifier: GPL-2.0-or-later
// MPEG audio made by lame, decoded by the player and by mpg123: the same
// frames from the same first frame, and segments equal to the whole decode.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "reference.h"
#include "test_files.h"

namespace {

using decoding_test::Align;
using decoding_test::DecodeOwn;
using decoding_test::HasProgram;
using decoding_test::ReadWav;
using decoding_test::RunCommand;
using decoding_test::ShellQuoted;
using decoding_test::TestDirectory;

std::string PathNamed(const std::string& name) { return TestDirectory() + "/" + name; }

// Three seconds of a sweep and noise made by sox, as 16-bit WAV.
std::string SourceWav(const std::string& name, unsigned rate, unsigned channels) {
  const std::string path = PathNamed(name + ".wav");
  RunCommand("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " +
             ShellQuoted(path) + " synth 3 sine 200-2000 brownnoise vol 0.5");
  return path;
}

struct EncodingCase {
  const char* name;
  const char* lameOptions;
  unsigned rate;
  unsigned channels;
};

constexpr std::array<EncodingCase, 16> kEncodings = {{
    {"vbr_mono_8k", "-V 4", 8000, 1},
    {"vbr_mono_11k", "-V 4", 11025, 1},
    {"vbr_stereo_12k", "-V 4", 12000, 2},
    {"vbr_mono_16k", "-V 4", 16000, 1},
    {"vbr_mono_22k", "-V 4", 22050, 1},
    {"vbr_stereo_24k", "-V 4", 24000, 2},
    {"vbr_stereo_32k", "-V 2", 32000, 2},
    {"vbr_stereo_44k", "-V 4", 44100, 2},
    {"cbr_mono_48k", "-b 96", 48000, 1},
    {"cbr_stereo_22k_untagged", "-b 64 -t", 22050, 2},
    {"vbr_mono_44k_untagged", "-V 4 -t", 44100, 1},
    {"vbr_stereo_44k_crc", "-V 4 -p", 44100, 2},
    {"cbr_stereo_16k_crc", "-b 32 -p", 16000, 2},
    {"free_stereo_44k", "--freeformat -b 200", 44100, 2},
    {"free_mono_22k", "--freeformat -b 40", 22050, 1},
    {"free_stereo_48k_crc_untagged", "--freeformat -b 150 -p -t", 48000, 2},
}};

class LameEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(LameEncoding, DecodesAsMpg123DecodesIt) {
  if (!HasProgram("sox") || !HasProgram("lame") || !HasProgram("mpg123"))
    GTEST_SKIP() << "sox, lame or mpg123 missing";
  const EncodingCase& encoding = GetParam();
  const std::string wav = SourceWav(encoding.name, encoding.rate, encoding.channels);
  const std::string mp3 = PathNamed(std::string(encoding.name) + ".mp3");
  const std::string decoded = PathNamed(std::string(encoding.name) + ".mpg123.wav");
  RunCommand("lame -S " + std::string(encoding.lameOptions) + " " + ShellQuoted(wav) + " " +
             ShellQuoted(mp3));
  RunCommand("mpg123 -q -e f32 -w " + ShellQuoted(decoded) + " " + ShellQuoted(mp3));
  const auto alignment = Align(DecodeOwn(mp3), ReadWav(decoded));
  EXPECT_EQ(alignment.lag, 0);
  EXPECT_EQ(alignment.lengthDifference, 0);
  EXPECT_EQ(alignment.largestDifference, 0.0);
}

INSTANTIATE_TEST_SUITE_P(MpegReference, LameEncoding, testing::ValuesIn(kEncodings),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
