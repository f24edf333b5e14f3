// SPDX-License-Identifier: GPL-2.0-or-later
// FLAC files made by Debian's flac, decoded by the player and by `flac -d`:
// every bit depth, odd block sizes, a stream without its header, streams
// joined from files of different formats, damaged frames. The same frames
// from the same first frame, bit for bit, and segments equal to the whole
// decode cut at the same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "audio/signal/source.h"
#include "flac_files.h"
#include "reference.h"
#include "test_files.h"

namespace {

using decoding_test::Bytes;
using decoding_test::DecodeOwn;
using decoding_test::EncodeFlac;
using decoding_test::ExpectSameDecode;
using decoding_test::FirstFrameOffset;
using decoding_test::FlacDecode;
using decoding_test::HasProgram;
using decoding_test::PathOf;
using decoding_test::ReadBytes;
using decoding_test::ReadToEnd;
using decoding_test::ReadWav;
using decoding_test::RunCommand;
using decoding_test::ShellQuoted;
using decoding_test::Signal;
using decoding_test::TestDirectory;
using decoding_test::WriteBytes;

// Reads `frames` frames (fewer at the end) from `frame` on.
std::vector<float> Segment(audio::Decoder& decoder, std::uint64_t frame, std::size_t frames) {
  decoder.Seek(frame);
  std::vector<float> samples(frames * decoder.Channels());
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t got = decoder.Read(samples.data() + done * decoder.Channels(), frames - done);
    if (got == 0) break;
    done += got;
  }
  samples.resize(done * decoder.Channels());
  return samples;
}

// Segments from frames around block boundaries, inside blocks and near the
// end equal the whole decode cut at the same frames.
void ExpectSegmentsOfWhole(audio::Decoder& decoder, const Signal& whole) {
  const std::uint64_t length = whole.Frames();
  constexpr std::size_t kSegmentFrames = 5000;
  for (const std::uint64_t start :
       {length / 2, std::uint64_t{1}, std::uint64_t{4095}, std::uint64_t{4096}, length / 3 + 17,
        length - 100, std::uint64_t{0}}) {
    if (start >= length) continue;
    const std::vector<float> segment = Segment(decoder, start, kSegmentFrames);
    const std::uint64_t end = std::min<std::uint64_t>(length, start + kSegmentFrames);
    const std::vector<float> expected(
        whole.samples.begin() + static_cast<long>(start * whole.channels),
        whole.samples.begin() + static_cast<long>(end * whole.channels));
    EXPECT_EQ(segment.size(), expected.size()) << "segment from frame " << start;
    const auto differs =
        std::mismatch(segment.begin(), segment.end(), expected.begin(), expected.end());
    EXPECT_TRUE(differs.first == segment.end())
        << "segment from frame " << start << " differs from frame "
        << start + static_cast<std::uint64_t>(differs.first - segment.begin()) / whole.channels;
  }
}

bool HasFlac() { return HasProgram("flac"); }

struct DepthCase {
  const char* name;
  unsigned bits;
  unsigned channels;
  const char* options;  // For flac's encoder.
};

// libsndfile refused 12, 15, 20 and 32 bits; depths and block sizes
// outside flac's subset (--lax), and a last block of a few frames.
constexpr std::array<DepthCase, 12> kDepths = {{
    {"bits_4_mono", 4, 1, "--lax"},
    {"bits_8_mono", 8, 1, ""},
    {"bits_12", 12, 2, ""},
    {"bits_15", 15, 2, "--lax"},
    {"bits_16", 16, 2, ""},
    {"bits_20", 20, 2, ""},
    {"bits_24", 24, 2, ""},
    {"bits_32", 32, 2, ""},
    {"bits_24_six_channels", 24, 6, ""},
    {"bits_32_eight_channels", 32, 8, ""},
    {"block_1152", 16, 2, "--lax --blocksize=1152"},
    {"block_65535", 20, 1, "--lax --blocksize=65535"},
}};

class FlacDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(FlacDepth, DecodesAsFlacDecodesItAndSegmentsAreCutsOfTheWhole) {
  if (!HasFlac()) GTEST_SKIP() << "flac missing";
  const DepthCase& depth = GetParam();
  const std::string flac =
      EncodeFlac(depth.name, depth.bits, 44100, depth.channels, 3 * 44100 + 7, depth.options);
  const Signal reference = FlacDecode(flac);
  ExpectSameDecode(DecodeOwn(flac), reference);
  auto decoder = audio::OpenDecoder(flac);
  EXPECT_EQ(decoder->PartCount(), 1u);
  ExpectSegmentsOfWhole(*decoder, reference);
}

INSTANTIATE_TEST_SUITE_P(Flac, FlacDepth, testing::ValuesIn(kDepths),
                         [](const testing::TestParamInfo<DepthCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(FlacStream, WithoutItsHeaderDecodesAsTheWholeFile) {
  if (!HasFlac()) GTEST_SKIP() << "flac missing";
  const std::string flac = EncodeFlac("headed", 16, 44100, 2, 2 * 44100 + 5);
  const Bytes bytes = ReadBytes(flac);
  const std::string headless = PathOf("headless.flac");
  WriteBytes(headless,
             Bytes(bytes.begin() + static_cast<long>(FirstFrameOffset(bytes)), bytes.end()));
  const Signal reference = FlacDecode(flac);
  ExpectSameDecode(DecodeOwn(headless), reference);
  // Received from its middle: bytes of a cut frame before the first whole one.
  const std::string cut = PathOf("cut-in.flac");
  WriteBytes(cut,
             Bytes(bytes.begin() + static_cast<long>(FirstFrameOffset(bytes)) + 100, bytes.end()));
  const Signal own = DecodeOwn(cut);
  EXPECT_EQ(own.rate, 44100u);
  EXPECT_EQ(own.Frames(), reference.Frames() - 4096);
  auto decoder = audio::OpenDecoder(headless);
  ExpectSegmentsOfWhole(*decoder, reference);
}

TEST(FlacStream, VariableBlockSizesDecodeAsFlacDecodesThem) {
  if (!HasFlac()) GTEST_SKIP() << "flac missing";
  // No encoder in Debian makes variable block sizes: pieces of one signal
  // are encoded at different fixed sizes, and their frames, renumbered by
  // their first samples, make one stream.
  struct Piece {
    std::uint64_t end;
    unsigned block;
  };
  constexpr std::array<Piece, 4> kPieces = {
      {{10000, 4096}, {30000, 1152}, {31000, 192}, {3 * 44100, 2304}}};
  const std::string wav = PathOf("variable.wav");
  decoding_test::WriteWav(wav, 16, 44100, 2, kPieces.back().end);
  Bytes stream;
  std::uint64_t start = 0;
  for (const Piece& piece : kPieces) {
    const std::string flac = PathOf("variable-" + std::to_string(start) + ".flac");
    RunCommand(
        "flac -s -f --lax --no-seektable --no-padding --blocksize=" + std::to_string(piece.block) +
        " --skip=" + std::to_string(start) + " --until=" + std::to_string(piece.end) + " -o " +
        ShellQuoted(flac) + " " + ShellQuoted(wav));
    const Bytes bytes = ReadBytes(flac);
    if (stream.empty()) {
      stream.assign(bytes.begin(), bytes.begin() + static_cast<long>(FirstFrameOffset(bytes)));
    }
    for (const auto& frame : decoding_test::FramesOfFixedBlocks(bytes)) {
      const Bytes renumbered =
          decoding_test::VariableBlockFrame(frame, start + frame.number * piece.block);
      stream.insert(stream.end(), renumbered.begin(), renumbered.end());
    }
    start = piece.end;
  }
  // STREAMINFO: block sizes from 192 to 4096, frame sizes and MD5 unknown.
  constexpr std::size_t kStreamInfo = 8;
  const std::array<unsigned char, 10> sizes = {0x00, 0xC0, 0x10, 0x00, 0, 0, 0, 0, 0, 0};
  std::copy(sizes.begin(), sizes.end(), stream.begin() + kStreamInfo);
  std::fill_n(stream.begin() + kStreamInfo + 18, 16, '\0');
  decoding_test::SetTotalSamples(stream, kPieces.back().end);
  const std::string path = PathOf("variable.flac");
  WriteBytes(path, stream);

  const Signal reference = FlacDecode(path);
  ExpectSameDecode(reference, ReadWav(wav));
  ExpectSameDecode(DecodeOwn(path), reference);
  auto decoder = audio::OpenDecoder(path);
  ExpectSegmentsOfWhole(*decoder, reference);
}

// A file joined from one, of one format.
struct JoinedFile {
  unsigned rate;
  unsigned channels;
  std::uint64_t frames;
};

struct JoinCase {
  const char* name;
  std::array<JoinedFile, 3> files;  // Those of no frames are left out.
  // STREAMINFO's total made the last file's, so that the last frame ends
  // where STREAMINFO says the stream ends.
  bool totalOfLast = false;
};

// Each later file's frames after the first's, its header dropped: its
// frames count from 0 again. Where the last file has the first's format and
// length (or total), the first and last frames agree with STREAMINFO.
constexpr std::array<JoinCase, 6> kJoins = {{
    {"channels", {{{44100, 2, 44100 + 300}, {44100, 1, 44100 + 77}, {}}}},
    {"rate", {{{44100, 2, 44100 + 300}, {22050, 2, 22050 + 77}, {}}}},
    {"rate_and_channels", {{{44100, 2, 44100 + 300}, {48000, 6, 48000 + 77}, {}}}},
    {"stereo_mono_stereo", {{{44100, 2, 44100}, {44100, 1, 44100}, {44100, 2, 44100 + 50}}}},
    {"stereo_mono_stereo_of_one_length",
     {{{44100, 2, 44100}, {44100, 1, 44100}, {44100, 2, 44100}}}},
    {"stereo_mono_stereo_total_of_last",
     {{{44100, 2, 44100}, {44100, 1, 44100}, {44100, 2, 44100 + 50}}},
     true},
}};

// All parts at 44.1 kHz: the source plays each right after the one before,
// each mixed to stereo, and a segment across each boundary holds the end of
// one and the start of the next.
void ExpectSourceAcrossParts(const std::string& path, const std::vector<Signal>& parts) {
  audio::Source source(audio::OpenDecoder(path));
  std::vector<std::uint64_t> starts = {0};
  for (const Signal& part : parts) starts.push_back(starts.back() + part.Frames());
  EXPECT_EQ(source.Length(), starts.back());
  const auto expected = [&](std::uint64_t frame, unsigned channel) {
    const auto part = static_cast<std::size_t>(
        std::upper_bound(starts.begin(), starts.end(), frame) - starts.begin() - 1);
    const Signal& signal = parts[part];
    const std::uint64_t at = frame - starts[part];
    return signal.samples[at * signal.channels + (signal.channels == 1 ? 0 : channel)];
  };
  constexpr std::uint64_t kBefore = 500;
  constexpr std::size_t kFrames = 2000;
  for (std::size_t boundary = 1; boundary < parts.size(); ++boundary) {
    const std::uint64_t from = starts[boundary] - kBefore;
    ASSERT_TRUE(source.Seek(from));
    std::vector<float> stereo(2 * kFrames);
    std::size_t done = 0;
    while (done < kFrames) {
      const std::size_t got = source.Read(stereo.data() + 2 * done, kFrames - done);
      ASSERT_GT(got, 0u);
      done += got;
    }
    for (std::size_t i = 0; i < kFrames; ++i) {
      for (unsigned channel = 0; channel < 2; ++channel) {
        ASSERT_EQ(stereo[2 * i + channel], expected(from + i, channel))
            << "frame " << from + i << " channel " << channel;
      }
    }
  }
}

class JoinedFlac : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinedFlac, PlaysEachFileAsAPartOfItsOwnFormat) {
  if (!HasFlac()) GTEST_SKIP() << "flac missing";
  const JoinCase& join = GetParam();
  const std::string name = std::string("join_") + join.name;
  Bytes joined;
  std::vector<Signal> references;
  bool allAt44100 = true;
  for (const JoinedFile& file : join.files) {
    if (file.frames == 0) continue;
    const std::string flac = EncodeFlac(name + "_" + std::to_string(references.size()), 16,
                                        file.rate, file.channels, file.frames);
    const Bytes bytes = ReadBytes(flac);
    joined.insert(joined.end(),
                  bytes.begin() + static_cast<long>(joined.empty() ? 0 : FirstFrameOffset(bytes)),
                  bytes.end());
    references.push_back(FlacDecode(flac));
    allAt44100 = allAt44100 && file.rate == 44100;
  }
  if (join.totalOfLast) decoding_test::SetTotalSamples(joined, references.back().Frames());
  const std::string path = PathOf(name + ".flac");
  WriteBytes(path, joined);

  auto decoder = audio::OpenDecoder(path);
  ASSERT_EQ(decoder->PartCount(), references.size());
  for (std::size_t part = 0; part < references.size(); ++part) {
    SCOPED_TRACE("part " + std::to_string(part));
    decoder->SelectPart(part);
    Signal own;
    own.rate = decoder->Rate();
    own.channels = decoder->Channels();
    EXPECT_EQ(decoder->Length(), references[part].Frames());
    own.samples = ReadToEnd(*decoder);
    ExpectSameDecode(own, references[part]);
    ExpectSegmentsOfWhole(*decoder, references[part]);
  }
  if (allAt44100) ExpectSourceAcrossParts(path, references);
}

INSTANTIATE_TEST_SUITE_P(Flac, JoinedFlac, testing::ValuesIn(kJoins),
                         [](const testing::TestParamInfo<JoinCase>& param) {
                           return std::string(param.param.name);
                         });

// Two files of one rate, channel count and length (the second of another
// depth): the first and last frames agree with the first file's STREAMINFO,
// and the second's frames follow on directly.
TEST(JoinedFlacOfOneFormat, PlaysBothFilesAsOnePart) {
  if (!HasFlac()) GTEST_SKIP() << "flac missing";
  const std::string first = EncodeFlac("same_format_first", 16, 44100, 2, 44100);
  const std::string second = EncodeFlac("same_format_second", 24, 44100, 2, 44100);
  Bytes joined = ReadBytes(first);
  const Bytes tail = ReadBytes(second);
  joined.insert(joined.end(), tail.begin() + static_cast<long>(FirstFrameOffset(tail)), tail.end());
  const std::string path = PathOf("same_format.flac");
  WriteBytes(path, joined);

  Signal expected = FlacDecode(first);
  const Signal rest = FlacDecode(second);
  expected.samples.insert(expected.samples.end(), rest.samples.begin(), rest.samples.end());
  auto decoder = audio::OpenDecoder(path);
  EXPECT_EQ(decoder->PartCount(), 1u);
  ExpectSameDecode(DecodeOwn(path), expected);
  ExpectSegmentsOfWhole(*decoder, expected);
}

struct DamageCase {
  const char* name;
  double at;          // Where the damage starts, as a share of the file's bytes.
  std::size_t bytes;  // How many bytes are overwritten.
  char fill;
};

// A frame's checksum broken by one byte (libFLAC decodes it as silence),
// frames lost to overwritten sync codes, and damage across the last frames.
constexpr std::array<DamageCase, 3> kDamages = {{
    {"one_byte", 0.5, 1, 0x11},
    {"lost_frames", 0.4, 3000, 0x55},
    {"near_the_end", 0.97, 200, 0x00},
}};

class DamagedFlac : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedFlac, DecodesAsFlacDecodesItThroughErrors) {
  if (!HasFlac()) GTEST_SKIP() << "flac missing";
  const DamageCase& damage = GetParam();
  const std::string name = std::string("damaged_") + damage.name;
  Bytes bytes = ReadBytes(EncodeFlac(name + "_whole", 16, 44100, 2, 3 * 44100));
  const auto start = static_cast<std::size_t>(damage.at * static_cast<double>(bytes.size()));
  std::fill_n(bytes.begin() + static_cast<long>(start), damage.bytes, damage.fill);
  const std::string path = PathOf(name + ".flac");
  WriteBytes(path, bytes);
  const Signal reference = FlacDecode(path, "-F");
  ExpectSameDecode(DecodeOwn(path), reference);
  auto decoder = audio::OpenDecoder(path);
  ExpectSegmentsOfWhole(*decoder, reference);
}

INSTANTIATE_TEST_SUITE_P(Flac, DamagedFlac, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<DamageCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
