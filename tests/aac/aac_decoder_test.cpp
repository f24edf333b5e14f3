// SPDX-License-Identifier: GPL-2.0-or-later
// AAC in MP4 files made by ffmpeg's encoder from a known signal: the whole
// decode lines up with the signal from its first frame and has its length,
// and every segment is the whole decode cut at the same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "aac_fixtures.h"
#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"

namespace {

using aac_test::EncodeAac;
using aac_test::SourceWav;
using decoding_test::Align;
using decoding_test::DecodeOwn;
using decoding_test::LargestDifference;
using decoding_test::PathOf;
using decoding_test::ReadToEnd;
using decoding_test::ReadWav;
using decoding_test::ShellQuoted;

// libfaad2's floats and ffmpeg's decoder's differ by rounding.
constexpr double kDecoderDifference = 1e-4;

// ffmpeg's own decode of `path` as float WAV: from the edit list's start
// (it drops the priming), but on to the end of the last packet.
decoding_test::Signal FfmpegDecode(const std::string& path) {
  const std::string wav = path + ".ffmpeg.wav";
  decoding_test::Ffmpeg("-i " + ShellQuoted(path) + " -c:a pcm_f32le", wav);
  return ReadWav(wav);
}

std::vector<float> Slice(const std::vector<float>& samples, std::uint64_t first,
                         unsigned channels) {
  const auto begin = static_cast<long>(std::min<std::uint64_t>(first * channels, samples.size()));
  return {samples.begin() + begin, samples.end()};
}

// Seeks, on a decoder just opened and on one that has read the whole file,
// give the whole decode from the same frame, within `tolerance` (0: sample
// for sample).
void ExpectSegmentsOfTheWholeDecode(const std::string& path, double tolerance = 0) {
  auto decoder = audio::OpenDecoder(path);
  const std::vector<float> whole = ReadToEnd(*decoder);
  const unsigned channels = decoder->Channels();
  const std::uint64_t length = decoder->Length();
  ASSERT_EQ(whole.size(), length * channels);
  // Packet boundaries of 1024 frames after 1024 of priming, and frames
  // between them.
  for (const std::uint64_t first :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1023}, std::uint64_t{2048}, length / 3,
        length / 2 + 511, length - 1025, length - 1}) {
    SCOPED_TRACE("frame " + std::to_string(first));
    auto fresh = audio::OpenDecoder(path);
    fresh->Seek(first);
    EXPECT_LE(LargestDifference(ReadToEnd(*fresh), Slice(whole, first, channels)), tolerance);
    decoder->Seek(first);
    EXPECT_LE(LargestDifference(ReadToEnd(*decoder), Slice(whole, first, channels)), tolerance);
  }
}

struct FileCase {
  const char* name;
  unsigned rate;
  unsigned channels;
  std::uint64_t frames;
  const char* options;  // The encoder's and the muxer's.
};

constexpr std::array<FileCase, 5> kFiles = {{
    {"48k_stereo.m4a", 48000, 2, 48000 * 2 + 777, ""},
    {"44k_mono_faststart.m4a", 44100, 1, 44100 * 3 + 1, "-movflags +faststart"},
    {"22k_stereo.mp4", 22050, 2, 22050 * 2 + 300, ""},
    {"44k_stereo_short.m4b", 44100, 2, 5000, "-f ipod"},
    {"48k_fine_movie_time_scale.m4a", 48000, 2, 48000 + 4321, "-movie_timescale 705600000"},
}};

TEST(AacDecoder, DecodesFromTheSignalsFirstFrameToItsLength) {
  if (!decoding_test::HasProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  for (const FileCase& file : kFiles) {
    SCOPED_TRACE(file.name);
    const std::string source = SourceWav(file.name, file.rate, file.channels, file.frames);
    const std::string path = EncodeAac(source, file.name, file.options);
    const auto own = DecodeOwn(path);
    const auto reference = ReadWav(source);
    ASSERT_EQ(own.rate, file.rate);
    ASSERT_EQ(own.channels, file.channels);
    const auto alignment = Align(own, reference, 3000);
    EXPECT_EQ(alignment.lag, 0);
    EXPECT_EQ(alignment.lengthDifference, 0);
    const auto ffmpeg = Align(own, FfmpegDecode(path), 3000);
    EXPECT_EQ(ffmpeg.lag, 0);
    EXPECT_LE(ffmpeg.largestDifference, kDecoderDifference);
    ExpectSegmentsOfTheWholeDecode(path);
  }
}

// With perceptual noise substitution libfaad2's noise after a seek is not
// the noise of the whole decode (its generator starts afresh): the segments
// of the tones differ by that noise alone (measured: 0.0016), not by a
// misplaced packet.
TEST(AacDecoder, WithNoiseSubstitutionSegmentsDifferByTheNoise) {
  if (!decoding_test::HasProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  constexpr std::uint64_t kFrames = 44100 * 2 + 99;
  const std::string path = EncodeAac(SourceWav("pns", 44100, 2, kFrames, fixtures::Signal::kTones),
                                     "pns.m4a", "-aac_pns 1");
  EXPECT_EQ(DecodeOwn(path).Frames(), kFrames);
  ExpectSegmentsOfTheWholeDecode(path, 0.003);
}

// A file joined from copies of one by stream copy: runs of packets of
// several durations and chunks of several sizes in its tables.
TEST(AacDecoder, SegmentsOfAFileJoinedByStreamCopy) {
  if (!decoding_test::HasProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const std::string once = EncodeAac(SourceWav("once", 44100, 2, 44100 + 1234), "once.m4a");
  const std::string joined = PathOf("joined.m4b");
  decoding_test::Ffmpeg("-stream_loop 4 -i " + ShellQuoted(once) + " -c copy", joined);
  EXPECT_GT(DecodeOwn(joined).Frames(), 5 * DecodeOwn(once).Frames());
  ExpectSegmentsOfTheWholeDecode(joined);
}

}  // namespace

namespace {

struct AdtsCase {
  const char* name;
  unsigned rate;
  unsigned channels;
  std::uint64_t frames;
};

constexpr std::array<AdtsCase, 2> kAdtsFiles = {{
    {"44k_stereo.aac", 44100, 2, 44100 * 2 + 555},
    {"48k_mono.aac", 48000, 1, 48000 * 3 + 1},
}};

// ADTS states neither priming nor length: the first packet (what libfaad2
// withholds, ffmpeg's priming) is dropped, and the signal ends with the
// last packet, after the encoder's padding.
TEST(AacDecoder, AdtsFramesFromTheSignalsFirstFrameToTheLastPacket) {
  if (!decoding_test::HasProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  for (const AdtsCase& file : kAdtsFiles) {
    SCOPED_TRACE(file.name);
    const std::string source = SourceWav(file.name, file.rate, file.channels, file.frames);
    const std::string path = EncodeAac(source, file.name);
    const auto own = DecodeOwn(path);
    ASSERT_EQ(own.rate, file.rate);
    ASSERT_EQ(own.channels, file.channels);
    const auto alignment = Align(own, ReadWav(source), 3000);
    EXPECT_EQ(alignment.lag, 0);
    EXPECT_GE(alignment.lengthDifference, 0);
    EXPECT_LT(alignment.lengthDifference, 2048);
    EXPECT_EQ(own.Frames() % 1024, 0u);
    ExpectSegmentsOfTheWholeDecode(path);
  }
}

}  // namespace
