// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoder/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/decoders/mpeg/mpeg_header.h"
#include "audio/decoding/decoder_choice.h"
#include "id3_tag.h"
#include "test_files.h"

namespace {

using decoding_test::Fixture;
using decoding_test::ReadToEnd;
using fixtures::FixtureRecipe;
using fixtures::Format;

struct FormatCase {
  const char* name;
  Format format;
  unsigned rate;
  unsigned channels;
  // Whether the decoded length is the encoded signal's, to the frame (MPEG
  // without a LAME header keeps the encoder's delay and padding).
  bool exact_length;
  // Largest difference between a sample after a seek and the same sample
  // of a decode from the start.
  float seek_tolerance;
};

constexpr std::array<FormatCase, 9> kFormats = {{
    {"wav", Format::kWav, 44100, 2, true, 0},
    {"wav_mono_22k", Format::kWav, 22050, 1, true, 0},
    {"flac", Format::kFlac, 44100, 2, true, 0},
    {"aiff", Format::kAiff, 44100, 2, true, 0},
    {"ogg", Format::kOggVorbis, 44100, 2, true, 0},
    {"opus", Format::kOpus, 48000, 2, true, 0},
    {"mp3_cbr", Format::kMp3Cbr, 44100, 2, true, 0},
    {"mp3_vbr", Format::kMp3Vbr, 44100, 2, true, 0},
    {"mp3_vbr_noxing", Format::kMp3VbrNoXing, 44100, 2, false, 0},
}};

constexpr std::uint64_t kSignalFrames = 3 * 44100 + 321;

FixtureRecipe SpecOf(const FormatCase& format) {
  FixtureRecipe recipe;
  recipe.format = format.format;
  recipe.rate = format.rate;
  recipe.channels = format.channels;
  recipe.frames = kSignalFrames * format.rate / 44100;
  return recipe;
}

std::string PathOf(const FormatCase& format) { return Fixture(format.name, SpecOf(format)); }

class EveryFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(EveryFormat, LengthIsWhatReadingFromTheStartDelivers) {
  const FormatCase& format = GetParam();
  auto decoder = audio::OpenDecoder(PathOf(format));
  EXPECT_EQ(decoder->Rate(), format.rate);
  EXPECT_EQ(decoder->Channels(), format.channels);
  const std::uint64_t length = decoder->Length();
  const std::vector<float> all = ReadToEnd(*decoder);
  EXPECT_EQ(all.size(), length * format.channels);
  const std::uint64_t encoded = SpecOf(format).frames;
  if (format.exact_length) {
    EXPECT_EQ(length, encoded);
  } else {
    // Delay and padding of at most a few MPEG frames; never a guess from
    // the file's size.
    EXPECT_GE(length, encoded);
    EXPECT_LE(length, encoded + 4 * 1152);
  }
}

TEST_P(EveryFormat, SeekThenReadEqualsTheDecodeFromTheStart) {
  const FormatCase& format = GetParam();
  auto decoder = audio::OpenDecoder(PathOf(format));
  const std::vector<float> all = ReadToEnd(*decoder);
  const std::uint64_t length = decoder->Length();
  const std::array<std::uint64_t, 9> offsets = {
      length / 2, 1, 0, 1151, 1152, 12345, 2 * format.rate + 77, length - 3000, length - 1};
  for (const std::uint64_t offset : offsets) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const auto read = decoding_test::SeekAndRead(*decoder, offset, 2048, all, format.channels);
    ASSERT_EQ(read.frames, std::min<std::uint64_t>(2048, length - offset));
    EXPECT_LE(read.largestDifference, format.seek_tolerance);
  }
  decoder->Seek(length);
  std::vector<float> block(16 * format.channels);
  EXPECT_EQ(decoder->Read(block.data(), 16), 0u);
}

INSTANTIATE_TEST_SUITE_P(Decoder, EveryFormat, testing::ValuesIn(kFormats),
                         [](const auto& test) { return std::string(test.param.name); });

// The lag at which `decoded` best matches `original` (first channel, over
// a window in the middle), searched within ±`range` frames.
long BestLag(const std::vector<float>& original, const std::vector<float>& decoded,
             unsigned channels, long range) {
  constexpr long kWindow = 16384;
  const long frames = static_cast<long>(std::min(original.size(), decoded.size()) / channels);
  const long begin = frames / 2 - kWindow / 2;
  long best = 0;
  double best_score = -1e300;
  for (long lag = -range; lag <= range; ++lag) {
    double score = 0;
    for (long i = begin; i < begin + kWindow; ++i) {
      score += static_cast<double>(original[static_cast<std::size_t>(i * channels)]) *
               static_cast<double>(decoded[static_cast<std::size_t>((i + lag) * channels)]);
    }
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

class Alignment : public testing::TestWithParam<FormatCase> {};

TEST_P(Alignment, DecodedSignalLinesUpWithTheOriginal) {
  const FormatCase& format = GetParam();
  auto decoder = audio::OpenDecoder(PathOf(format));
  const std::vector<float> decoded = ReadToEnd(*decoder);
  const std::vector<float> original = fixtures::FixtureSignal(SpecOf(format));
  // An encoder delay left in would show as a lag of over a thousand frames.
  EXPECT_EQ(BestLag(original, decoded, format.channels, 1200), 0);
}

INSTANTIATE_TEST_SUITE_P(Decoder, Alignment,
                         testing::Values(kFormats[2], kFormats[4], kFormats[6], kFormats[7]),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Decoder, PicksTheDecoderByContentNotByName) {
  const std::string wav = PathOf(kFormats[0]);
  const std::string mp3 = PathOf(kFormats[6]);
  const std::string mp3_named_wav = decoding_test::TestDirectory() + "/mp3_named.wav";
  const std::string wav_named_mp3 = decoding_test::TestDirectory() + "/wav_named.mp3";
  fixtures::WriteBytes(mp3_named_wav, fixtures::ReadBytes(mp3));
  fixtures::WriteBytes(wav_named_mp3, fixtures::ReadBytes(wav));
  EXPECT_EQ(audio::OpenDecoder(mp3_named_wav)->Length(), kSignalFrames);
  EXPECT_EQ(audio::OpenDecoder(wav_named_mp3)->Length(), kSignalFrames);
}

// By content, as the decoder is chosen: libmpg123 and libvorbisfile are
// linked in, the others' libraries load at run time.
TEST(Decoder, TellsWhetherOpeningAFileLoadsALibrary) {
  for (const FormatCase& format : kFormats) {
    const bool linked = format.format == Format::kOggVorbis || format.format == Format::kMp3Cbr ||
                        format.format == Format::kMp3Vbr || format.format == Format::kMp3VbrNoXing;
    EXPECT_EQ(audio::DecoderLoadsLibrary(PathOf(format)), !linked) << format.name;
  }
  EXPECT_FALSE(audio::DecoderLoadsLibrary(decoding_test::TestDirectory() + "/missing.flac"));
}

TEST(Decoder, OpensAPathThatIsNotUtf8) {
  const std::string path = decoding_test::TestDirectory() + "/caf\xE9 \xFF.mp3";
  fixtures::WriteBytes(path, fixtures::ReadBytes(PathOf(kFormats[7])));
  EXPECT_EQ(audio::OpenDecoder(path)->Length(), kSignalFrames);
}

std::string Id3v2Tag(std::size_t body_bytes, bool footer) {
  std::string tag("ID3\x04\x00", 5);
  tag.push_back(footer ? '\x10' : '\x00');
  for (const int shift : {21, 14, 7, 0})
    tag.push_back(static_cast<char>((body_bytes >> shift) & 0x7Fu));
  std::string bytes = tag + std::string(body_bytes, '\0');
  if (footer) bytes += "3DI" + tag.substr(3);
  return bytes;
}

struct FrontTagCase {
  const char* name;
  std::string (*tags)();
};

const std::array<FrontTagCase, 3> kFrontTags = {{
    {"small", [] { return Id3v2Tag(1024, false); }},
    {"cover_of_3_mb", [] { return decoding_test::Id3v2TagWithPicture(3'000'000); }},
    {"two_in_a_row_with_a_footer",
     [] { return Id3v2Tag(100, true) + decoding_test::Id3v2TagWithPicture(5000); }},
}};

// Tags before the first frame change nothing of the signal.
TEST(Decoder, SkipsId3v2TagsBeforeTheFirstFrame) {
  const std::string mp3 = fixtures::ReadBytes(PathOf(kFormats[6]));
  auto untagged = audio::OpenDecoder(PathOf(kFormats[6]));
  const std::vector<float> all = ReadToEnd(*untagged);
  for (const FrontTagCase& tags : kFrontTags) {
    SCOPED_TRACE(tags.name);
    const std::string path = decoding_test::TestDirectory() + "/tagged_" + tags.name + ".mp3";
    fixtures::WriteBytes(path, tags.tags() + mp3);
    auto decoder = audio::OpenDecoder(path);
    EXPECT_EQ(decoder->Length(), kSignalFrames);
    EXPECT_EQ(ReadToEnd(*decoder), all);
  }
}

struct LongCase {
  const char* name;
  Format format;
  unsigned rate;
  unsigned channels;
  std::string (*front)();  // Bytes before the encoded file.
  std::string (*back)();   // Bytes after it.
  // As in FormatCase (the encoder writes no LAME header at 22,050 Hz, and
  // the library's MPEG 2 decode after a seek differs in rounding).
  bool exact_length;
  float seek_tolerance;
};

std::string Nothing() { return ""; }

std::string CoverPicture() { return decoding_test::Id3v2TagWithPicture(3'000'000); }

// An APE tag of 5,032 bytes, its body all frame syncs, then an ID3v1 tag:
// only the tags' footers tell where the audio ends.
std::string ApeAndId3v1() {
  std::string footer("APETAGEX\xD0\x07\0\0\xA8\x13\0\0", 16);
  footer.resize(32, '\0');
  return std::string(5000, '\xFF') + footer + "TAG" + std::string(125, 'x');
}

// Long enough for seeks far past the frames that opening the file reads.
constexpr std::array<LongCase, 5> kLongFiles = {{
    {"cbr", Format::kMp3Cbr, 44100, 2, Nothing, Nothing, true, 0},
    {"cbr_22k_mono", Format::kMp3Cbr, 22050, 1, Nothing, Nothing, false, 1e-6f},
    {"cbr_48k", Format::kMp3Cbr, 48000, 2, Nothing, Nothing, true, 0},
    {"cbr_tagged", Format::kMp3Cbr, 44100, 2, CoverPicture, ApeAndId3v1, true, 0},
    {"vbr", Format::kMp3Vbr, 44100, 2, Nothing, Nothing, true, 0},
}};

constexpr std::uint64_t kLongSeconds = 40;

std::string LongPath(const LongCase& file) {
  FixtureRecipe recipe;
  recipe.format = file.format;
  recipe.rate = file.rate;
  recipe.channels = file.channels;
  recipe.frames = kLongSeconds * file.rate;
  const std::string encoded = Fixture(std::string("long_") + file.name + "_encoded.mp3", recipe);
  const std::string path = decoding_test::TestDirectory() + "/long_" + file.name + ".mp3";
  fixtures::WriteBytes(path, file.front() + fixtures::ReadBytes(encoded) + file.back());
  return path;
}

class LongMp3 : public testing::TestWithParam<LongCase> {};

// The player seeks with a decoder just opened, its length not asked: a
// seek far into the file (straight to the computed offset at a constant
// bitrate) lands where reading from the start does, up to the last frame.
TEST_P(LongMp3, SeekOfAFreshDecoderLandsWhereReadingFromTheStartDoes) {
  const LongCase& file = GetParam();
  const std::string path = LongPath(file);
  auto reference = audio::OpenDecoder(path);
  const std::uint64_t length = reference->Length();
  const std::uint64_t encoded = kLongSeconds * file.rate;
  if (file.exact_length) {
    EXPECT_EQ(length, encoded);
  } else {
    EXPECT_GE(length, encoded);
    EXPECT_LE(length, encoded + 4 * 1152);
  }
  const std::vector<float> all = ReadToEnd(*reference);
  const std::array<std::uint64_t, 5> offsets = {length * 9 / 10 + 3, length / 2 + 1,
                                                12 * std::uint64_t{file.rate} + 5, length - 1000,
                                                length - 1};
  for (const std::uint64_t offset : offsets) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    auto decoder = audio::OpenDecoder(path);
    const auto read = decoding_test::SeekAndRead(*decoder, offset, 4096, all, file.channels);
    ASSERT_EQ(read.frames, std::min<std::uint64_t>(4096, length - offset));
    EXPECT_LE(read.largestDifference, file.seek_tolerance);
    EXPECT_EQ(decoder->Length(), length);
  }
  for (const std::uint64_t offset : {length, length + 5000}) {
    auto decoder = audio::OpenDecoder(path);
    EXPECT_FALSE(decoder->SeekInside(offset)) << "offset " << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(Decoder, LongMp3, testing::ValuesIn(kLongFiles),
                         [](const auto& test) { return std::string(test.param.name); });

// The bytes of an MP3 without its first frame when that is a Xing/Info
// frame, as a second file appended to a first one would be after editing.
std::string WithoutInfoFrame(std::string bytes) {
  for (std::size_t offset = 0; offset + 4 <= bytes.size(); ++offset) {
    const auto header =
        audio::ParseMpegHeader(reinterpret_cast<const unsigned char*>(bytes.data() + offset));
    if (!header) continue;
    const std::string frame = bytes.substr(offset, header->frameBytes);
    if (frame.find("Info") == std::string::npos && frame.find("Xing") == std::string::npos) break;
    bytes.erase(offset, header->frameBytes);
    return bytes;
  }
  ADD_FAILURE() << "no Info frame";
  return bytes;
}

// The longest run of frames that are silent in every channel.
std::size_t LongestSilence(const std::vector<float>& samples, unsigned channels) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t frame = 0; frame < samples.size() / channels; ++frame) {
    const auto begin = samples.begin() + static_cast<long>(frame * channels);
    run = std::all_of(begin, begin + channels, [](float sample) { return sample == 0.0f; })
              ? run + 1
              : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// One second at 44,100 Hz followed by one at 22,050 Hz: the stream ends at
// the change (one rate cannot hold both), Length is what reading delivers,
// and nothing stands in for the second part as silence.
TEST(Decoder, Mp3ThatChangesItsRateEndsAtTheChange) {
  FixtureRecipe first;
  first.format = Format::kMp3Cbr;
  first.frames = 44100;
  first.signal = fixtures::Signal::kTones;
  FixtureRecipe second = first;
  second.rate = 22050;
  second.frames = 22050;
  const std::string path = decoding_test::TestDirectory() + "/rate_change.mp3";
  fixtures::WriteBytes(
      path, fixtures::ReadBytes(Fixture("rate_first.mp3", first)) +
                WithoutInfoFrame(fixtures::ReadBytes(Fixture("rate_second.mp3", second))));
  auto decoder = audio::OpenDecoder(path);
  EXPECT_EQ(decoder->Rate(), 44100u);
  const std::uint64_t length = decoder->Length();
  const std::vector<float> all = ReadToEnd(*decoder);
  EXPECT_EQ(all.size(), length * 2);
  EXPECT_EQ(length, first.frames);
  EXPECT_LT(LongestSilence(all, 2), 100u);
  decoder->Seek(length - 1000);
  std::vector<float> block(2 * 1000);
  ASSERT_EQ(decoder->Read(block.data(), 1000), 1000u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), all.end() - 2000));
  EXPECT_EQ(decoder->Read(block.data(), 1000), 0u);
}

}  // namespace
