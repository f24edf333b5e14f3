// SPDX-License-Identifier: GPL-2.0-or-later
// MPEG audio made by lame, decoded by the player and by mpg123: the same
// frames from the same first frame, and segments equal to the whole decode
// cut at the same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoders/mpeg/mpeg_header.h"
#include "audio/decoding/decoder_choice.h"
#include "audio/signal/source.h"
#include "reference.h"
#include "test_files.h"

namespace {

using decoding_test::Align;
using decoding_test::DecodeOwn;
using decoding_test::DecodeParts;
using decoding_test::ExpectSameDecode;
using decoding_test::HasProgram;
using decoding_test::ReadAll;
using decoding_test::ReadWav;
using decoding_test::RunCommand;
using decoding_test::ShellQuoted;
using decoding_test::Signal;
using decoding_test::TestDirectory;

std::string PathNamed(const std::string& name) { return TestDirectory() + "/" + name; }

bool HasTools() { return HasProgram("sox") && HasProgram("lame") && HasProgram("mpg123"); }

// `seconds` of a sweep and noise made by sox, encoded by lame with
// `options` into NAME.mp3; returns its path.
std::string LameFile(const std::string& name, const std::string& options, unsigned rate,
                     unsigned channels, double seconds = 3) {
  const std::string wav = PathNamed(name + ".wav");
  const std::string mp3 = PathNamed(name + ".mp3");
  RunCommand("sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
             " -b 16 " + ShellQuoted(wav) + " synth " + std::to_string(seconds) +
             " sine 200-2000 brownnoise vol 0.5");
  RunCommand("lame -S " + options + " " + ShellQuoted(wav) + " " + ShellQuoted(mp3));
  return mp3;
}

// mpg123's decode of `mp3` as float WAV, with `options`.
Signal Mpg123Decode(const std::string& mp3, const std::string& options = "") {
  const std::string wav = mp3 + ".mpg123.wav";
  RunCommand("mpg123 -q -e f32 " + options + " -w " + ShellQuoted(wav) + " " + ShellQuoted(mp3));
  return ReadWav(wav);
}

// Segments through the output-format source, each read after a seek to
// its first frame, against the whole play cut at the same frames (around
// 3/5 of it lies the end of the first of files joined).
// `tolerance` is the largest difference of a sample.
void ExpectSegmentsOfTheWhole(const std::string& path, float tolerance) {
  audio::Source source(audio::OpenDecoder(path));
  const std::vector<float> all = ReadAll(source);
  const std::uint64_t length = source.Length();
  ASSERT_EQ(all.size(), length * 2);
  for (const std::uint64_t first :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1105}, std::uint64_t{33333}, length / 2,
        length * 3 / 5 - 1500, length * 3 / 5 + 100, length - 4000}) {
    SCOPED_TRACE("segment from " + std::to_string(first));
    const auto read = decoding_test::SeekAndRead(source, first, 3000, all, 2);
    ASSERT_EQ(read.frames, std::min<std::uint64_t>(3000, length - first));
    EXPECT_LE(read.largestDifference, tolerance);
  }
}

struct EncodingCase {
  const char* name;
  const char* lameOptions;
  unsigned rate;
  unsigned channels;
  // Largest difference of a sample of a segment from the whole play: after
  // a seek, libmpg123 decodes MPEG 2 and 2.5, and mono MPEG 1, with
  // differences in rounding (of a few units in the last place).
  float segmentTolerance;
};

constexpr float kRounding = 1e-6f;

constexpr std::array<EncodingCase, 17> kEncodings = {{
    {"vbr_mono_8k", "-V 4", 8000, 1, kRounding},
    {"vbr_mono_11k", "-V 4", 11025, 1, kRounding},
    {"vbr_stereo_12k", "-V 4", 12000, 2, kRounding},
    {"vbr_mono_16k", "-V 4", 16000, 1, kRounding},
    {"vbr_mono_22k", "-V 4", 22050, 1, kRounding},
    {"vbr_stereo_24k", "-V 4", 24000, 2, kRounding},
    {"vbr_stereo_32k", "-V 2", 32000, 2, kRounding},
    {"vbr_stereo_44k", "-V 4", 44100, 2, 0},
    {"cbr_mono_48k", "-b 96", 48000, 1, kRounding},
    {"cbr_stereo_22k_untagged", "-b 64 -t", 22050, 2, kRounding},
    {"vbr_mono_44k_untagged", "-V 4 -t", 44100, 1, kRounding},
    {"vbr_stereo_44k_crc", "-V 4 -p", 44100, 2, 0},
    {"cbr_stereo_16k_crc", "-b 32 -p", 16000, 2, kRounding},
    {"cbr_mono_44k_crc", "-b 128 -p", 44100, 1, kRounding},
    {"free_stereo_44k", "--freeformat -b 200", 44100, 2, 0},
    {"free_mono_22k", "--freeformat -b 40", 22050, 1, kRounding},
    {"free_stereo_48k_crc_untagged", "--freeformat -b 150 -p -t", 48000, 2, kRounding},
}};

class LameEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(LameEncoding, DecodesAsMpg123DecodesIt) {
  if (!HasTools()) GTEST_SKIP() << "sox, lame or mpg123 missing";
  const EncodingCase& encoding = GetParam();
  const std::string mp3 =
      LameFile(encoding.name, encoding.lameOptions, encoding.rate, encoding.channels);
  ExpectSameDecode(DecodeOwn(mp3), Mpg123Decode(mp3));
  ExpectSegmentsOfTheWhole(mp3, encoding.segmentTolerance);
}

INSTANTIATE_TEST_SUITE_P(MpegReference, LameEncoding, testing::ValuesIn(kEncodings),
                         [](const auto& test) { return std::string(test.param.name); });

// Two lame files joined, the second without its tag.
std::string Joined(const std::string& name, const std::string& first, const std::string& second) {
  const std::string path = PathNamed(name + ".mp3");
  fixtures::WriteBytes(path, fixtures::ReadBytes(first) + fixtures::ReadBytes(second));
  return path;
}

struct JoinCase {
  const char* name;
  unsigned rate;
  unsigned firstChannels;
  unsigned secondChannels;
  // How mpg123 is told the first file's channel count, if they differ.
  const char* mpg123Channels;
};

constexpr std::array<JoinCase, 3> kJoins = {{
    {"stereo_then_stereo_44k", 44100, 2, 2, ""},
    {"mono_then_stereo_22k", 22050, 1, 2, "--mono"},
    {"stereo_then_mono_44k", 44100, 2, 1, "--stereo"},
}};

class JoinedFiles : public testing::TestWithParam<JoinCase> {};

// A file joined to a tagged one plays on past the end the tag announces,
// in the first frame's channel count (as mpg123 told it goes on), and is
// sought into anywhere as it plays from the start.
TEST_P(JoinedFiles, DecodeOnAsMpg123DecodesThem) {
  if (!HasTools()) GTEST_SKIP() << "sox, lame or mpg123 missing";
  const JoinCase& join = GetParam();
  const std::string name = join.name;
  const std::string first = LameFile(name + "_first", "-V 4", join.rate, join.firstChannels);
  const std::string second =
      LameFile(name + "_second", "-V 4 -t", join.rate, join.secondChannels, 2);
  const std::string joined = Joined(name, first, second);
  auto decoder = audio::OpenDecoder(joined);
  EXPECT_EQ(decoder->PartCount(), 1u);
  EXPECT_EQ(decoder->Channels(), join.firstChannels);
  const Signal own = DecodeOwn(joined);
  EXPECT_GT(own.Frames(), std::uint64_t{join.rate} * 9 / 2);
  ExpectSameDecode(own, Mpg123Decode(joined, join.mpg123Channels));
  ExpectSegmentsOfTheWhole(joined, kRounding);
  // Across the join from a seek before it, by a decoder that has read
  // nothing past it.
  audio::Source whole(audio::OpenDecoder(joined));
  const std::vector<float> all = ReadAll(whole);
  audio::Source source(audio::OpenDecoder(joined));
  constexpr std::uint64_t kJoin = 3 * 44100;
  ASSERT_TRUE(source.Seek(kJoin - 3000));
  std::vector<float> block(6000 * 2);
  ASSERT_EQ(source.Read(block.data(), 6000), 6000u);
  EXPECT_LE(decoding_test::LargestDifferenceAt(block, all, kJoin - 3000, 2), kRounding);
}

INSTANTIATE_TEST_SUITE_P(MpegReference, JoinedFiles, testing::ValuesIn(kJoins),
                         [](const auto& test) { return std::string(test.param.name); });

// The frames of a file without tags, one string each.
std::vector<std::string> FramesOf(const std::string& mp3) {
  const std::string bytes = fixtures::ReadBytes(mp3);
  std::vector<std::string> frames;
  for (std::size_t offset = 0; offset + 4 <= bytes.size();) {
    const auto header =
        audio::ParseMpegHeader(reinterpret_cast<const unsigned char*>(bytes.data() + offset));
    if (!header) break;
    frames.push_back(bytes.substr(offset, header->frameBytes));
    offset += header->frameBytes;
  }
  return frames;
}

// A stream that switches between mono and stereo every ten frames, as the
// compliance streams of MPEG audio do: decoded whole in the first frame's
// channel count, as mpg123 decodes it told that count.
TEST(MpegReference, ModeSwitchingEveryTenFramesDecodesAsMpg123DecodesIt) {
  if (!HasTools()) GTEST_SKIP() << "sox, lame or mpg123 missing";
  const std::vector<std::string> mono = FramesOf(LameFile("switch_mono", "-b 64 -t", 22050, 1));
  const std::vector<std::string> stereo = FramesOf(LameFile("switch_stereo", "-b 64 -t", 22050, 2));
  std::string switching;
  for (std::size_t frame = 0; frame < std::min(mono.size(), stereo.size()); ++frame) {
    switching += (frame / 10 % 2 == 0 ? mono : stereo)[frame];
  }
  const std::string path = PathNamed("switching.mp3");
  fixtures::WriteBytes(path, switching);
  ExpectSameDecode(DecodeOwn(path), Mpg123Decode(path, "--mono"));
  ExpectSegmentsOfTheWhole(path, kRounding);
}

// A change of rate makes a part of each stream, each decoded as mpg123
// decodes its file alone, played one after the other at the output rate.
TEST(MpegReference, RateChangeIsPlayedAsPartsDecodedAsMpg123DecodesEach) {
  if (!HasTools()) GTEST_SKIP() << "sox, lame or mpg123 missing";
  const std::string first = LameFile("rate_first", "-V 4", 44100, 2);
  const std::string second = LameFile("rate_second", "-V 4 -t", 48000, 2, 2);
  const std::string joined = Joined("rate_change", first, second);
  auto decoder = audio::OpenDecoder(joined);
  ASSERT_EQ(decoder->PartCount(), 2u);
  const std::vector<Signal> parts = DecodeParts(joined);
  ASSERT_EQ(parts.size(), 2u);
  const Signal& firstPart = parts[0];
  const Signal& secondPart = parts[1];
  ExpectSameDecode(firstPart, Mpg123Decode(first));
  ExpectSameDecode(secondPart, Mpg123Decode(second));
  audio::Source source(audio::OpenDecoder(joined));
  EXPECT_EQ(source.Length(), firstPart.Frames() + (secondPart.Frames() * 44100 + 24000) / 48000);
  ExpectSegmentsOfTheWhole(joined, 1e-5f);
}

// Bytes that hold no frames but, by chance, sync words whose headers
// parse: libmpg123, like mpg123, gives up looking for the next frame after
// its resynchronisation limit instead of decoding one of those as noise.
TEST(MpegReference, GarbageAfterTheFramesEndsTheStreamAsForMpg123) {
  if (!HasTools()) GTEST_SKIP() << "sox, lame or mpg123 missing";
  std::mt19937 random(3);
  std::string garbage(64 * 1024, '\0');
  for (char& byte : garbage) byte = static_cast<char>(random() & 0xFF);
  for (const auto& [name, options] : {std::pair{"garbage_after_tagged", "-V 4"},
                                      std::pair{"garbage_after_untagged", "-b 128 -t"}}) {
    SCOPED_TRACE(name);
    const std::string path = PathNamed(std::string(name) + "_whole.mp3");
    fixtures::WriteBytes(path, fixtures::ReadBytes(LameFile(name, options, 44100, 2)) + garbage);
    ExpectSameDecode(DecodeOwn(path), Mpg123Decode(path));
    ExpectSegmentsOfTheWhole(path, kRounding);
  }
}

// Damage longer than that limit with the stream after it: mpg123 stops
// there, and so does the player, every frame before delivered, but it says
// so.
TEST(MpegReference, DamageTooLongToResynchroniseStopsDecodingWhereMpg123Stops) {
  if (!HasTools()) GTEST_SKIP() << "sox, lame or mpg123 missing";
  std::string bytes = fixtures::ReadBytes(LameFile("long_damage", "-b 128 -t", 44100, 2));
  std::mt19937 random(6);
  std::string damage(3000, '\0');
  for (char& byte : damage) byte = static_cast<char>(random() & 0xFF);
  bytes.insert(bytes.size() / 2, damage);
  const std::string path = PathNamed("long_damage_inside.mp3");
  fixtures::WriteBytes(path, bytes);
  auto decoder = audio::OpenDecoder(path);
  Signal own;
  own.rate = decoder->Rate();
  own.channels = decoder->Channels();
  std::vector<float> block(4096 * own.channels);
  try {
    while (const std::size_t got = decoder->Read(block.data(), 4096))
      own.samples.insert(own.samples.end(), block.begin(),
                         block.begin() + static_cast<long>(got * own.channels));
    ADD_FAILURE() << "no stop";
  } catch (const audio::DecodingStopped& stop) {
    std::array<char, 32> seconds{};
    std::snprintf(seconds.data(), seconds.size(), "%.3f",
                  static_cast<double>(own.Frames()) / own.rate);
    EXPECT_EQ(std::string(stop.what()), "'" + path + "' stops decoding at " + seconds.data() +
                                            " s: no frame found in damage longer than 1024 bytes");
  }
  const Signal reference = Mpg123Decode(path);
  const auto alignment = Align(own, reference);
  EXPECT_EQ(alignment.lag, 0);
  EXPECT_GE(alignment.lengthDifference, 0);
  EXPECT_LE(alignment.lengthDifference, 1152);
  EXPECT_EQ(alignment.largestDifference, 0.0);
}

}  // namespace
