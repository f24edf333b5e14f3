// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/segment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "fixtures.h"
#include "test_files.h"

namespace {

using request::Ticks;
using std::chrono::milliseconds;

constexpr std::uint64_t kFixtureFrames = 44'100;
constexpr std::size_t kComparedFrames = 64;

class RequestedSegmentTest : public ::testing::Test {
 protected:
  /// A second of noise at 44,100 Hz, written once per process.
  static const std::string& File() {
    static const std::string path = [] {
      fixtures::FixtureRecipe recipe;
      recipe.frames = kFixtureFrames;
      return decoding_test::Fixture("segment_noise.wav", recipe);
    }();
    return path;
  }

  /// The first frames `source` reads, beside the file's from `first`.
  static void ExpectReadsFrom(audio::Source& source, std::uint64_t first) {
    audio::Source reference(audio::OpenDecoder(File()));
    ASSERT_TRUE(reference.Seek(first));
    std::vector<float> expected(2 * kComparedFrames);
    std::vector<float> read(2 * kComparedFrames);
    ASSERT_EQ(reference.Read(expected.data(), kComparedFrames), kComparedFrames);
    ASSERT_EQ(source.Read(read.data(), kComparedFrames), kComparedFrames);
    EXPECT_EQ(read, expected);
  }
};

struct RequestedCase {
  const char* name;
  std::int64_t startTicks;
  std::int64_t playMilliseconds;
  std::uint64_t first;
  std::optional<std::uint64_t> frames;
};

constexpr RequestedCase kRequestedCases[] = {
    {"half a second in, for 250 ms", 5'000'000, 250, 22'050, 11'025},
    {"a play time of 0: to the end", 2'500'000, 0, 11'025, std::nullopt},
    // Past the range of ticks: the longest length, which the file's end cuts.
    {"a play time past every file's end", 0, std::numeric_limits<std::int64_t>::max(), 0,
     40'675'070'682'529'561},
};

// The request's units (ticks and milliseconds) become frames at 44,100 Hz,
// and the segment's source, and the one its opener opens again, read from
// its first frame.
TEST_F(RequestedSegmentTest, StartsAtTheRequestsFrameForItsPlayTime) {
  for (const RequestedCase& given : kRequestedCases) {
    SCOPED_TRACE(given.name);
    audio::PreparedSegment segment = audio::PrepareRequestedSegment(
        File(), Ticks(given.startTicks), milliseconds(given.playMilliseconds), {});
    EXPECT_EQ(segment.frames, given.frames);
    ExpectReadsFrom(*segment.source, given.first);
    ExpectReadsFrom(*segment.open(), given.first);
  }
}

TEST_F(RequestedSegmentTest, AStartAtOrBeyondTheEndIsRefusedWithBothTimes) {
  try {
    audio::PrepareRequestedSegment(File(), Ticks(20'000'000), milliseconds(0), {});
    FAIL() << "a start beyond the end was prepared";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(),
                 "the start (2.000 s) lies at or beyond the end of the file (1.000 s)");
  }
}

struct MeasuredCase {
  const char* name;
  fixtures::Format format;
  unsigned rate;
  double tempo;
  std::uint64_t first;
  std::uint64_t frames;
  /// The segment's frames as played.
  std::uint64_t played;
};

// Of files of 4 s.
constexpr MeasuredCase kMeasuredCases[] = {
    // Measured in two parts; the first part's decoded frames play, then the
    // source reads on after them.
    {"an MP3's 3 s in two parts", fixtures::Format::kMp3Vbr, 44100, 1.0, 22'050, 132'300, 132'300},
    {"a resampled Opus file's 3 s", fixtures::Format::kOpus, 48000, 1.0, 22'050, 132'300, 132'300},
    {"3 s stretched to 4", fixtures::Format::kFlac, 44100, 0.75, 11'025, 132'300, 176'400},
    // In one part: every frame decoded before it plays.
    {"a FLAC file's 1.5 s in one part", fixtures::Format::kFlac, 44100, 1.0, 4'410, 66'150, 66'150},
    // Past the end of the file, which the measurement finds: in the second
    // part, and before it (the second part starts past the end).
    {"an MP3's 4 s from 1 s", fixtures::Format::kMp3Vbr, 44100, 1.0, 44'100, 176'400, 132'300},
    {"an MP3's 3 s from 2.5 s", fixtures::Format::kMp3Vbr, 44100, 1.0, 110'250, 132'300, 66'150},
};

// The frames a normalization decoded to measure play as a decode of the
// segment at that level would: the same frames, exactly as many.
TEST(MeasuredSegmentTest, PlaysWhatADecodeAtItsLevelPlays) {
  for (const MeasuredCase& given : kMeasuredCases) {
    SCOPED_TRACE(given.name);
    fixtures::FixtureRecipe recipe;
    recipe.format = given.format;
    recipe.rate = given.rate;
    recipe.frames = 4 * given.rate;
    recipe.signal = fixtures::Signal::kTones;
    const std::string path = decoding_test::Fixture(std::string(given.name) + ".file", recipe);
    audio::Effects effects;
    effects.loudness = audio::kDefaultLoudness;
    effects.tempo = given.tempo;
    audio::SourceOpener open = audio::OpenerAt(path, given.first);
    audio::PreparedSegment segment =
        audio::PrepareSegment(open(), open, given.first, given.frames, effects);
    const std::vector<float> played = decoding_test::ReadAll(*segment.source);
    const std::vector<float> decoded = decoding_test::ReadAll(*segment.open());
    ASSERT_TRUE(segment.frames.has_value());
    EXPECT_EQ(*segment.frames, given.played);
    EXPECT_EQ(played.size(), 2 * *segment.frames);
    EXPECT_EQ(played.size(), decoded.size());
    EXPECT_TRUE(played == decoded);
  }
}

}  // namespace
