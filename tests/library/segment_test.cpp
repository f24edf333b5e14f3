// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/segment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "fixtures.h"

namespace {

using request::Ticks;
using std::chrono::milliseconds;

constexpr std::uint64_t kFixtureFrames = 44'100;
constexpr std::size_t kComparedFrames = 64;

class RequestedSegmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = std::filesystem::temp_directory_path() /
                 ("veskar_segment_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    file_ = (directory_ / "noise.wav").string();
    fixtures::FixtureSpec spec;
    spec.frames = kFixtureFrames;
    fixtures::WriteFixture(file_, spec);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }

  /// The first frames `source` reads, beside the file's from `first`.
  static void ExpectReadsFrom(audio::Source& source, std::uint64_t first) {
    audio::Source reference(audio::OpenDecoder(file_));
    ASSERT_TRUE(reference.Seek(first));
    std::vector<float> expected(2 * kComparedFrames);
    std::vector<float> read(2 * kComparedFrames);
    ASSERT_EQ(reference.Read(expected.data(), kComparedFrames), kComparedFrames);
    ASSERT_EQ(source.Read(read.data(), kComparedFrames), kComparedFrames);
    EXPECT_EQ(read, expected);
  }

  static inline std::filesystem::path directory_;
  static inline std::string file_;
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
        file_, Ticks(given.startTicks), milliseconds(given.playMilliseconds), {});
    EXPECT_EQ(segment.frames, given.frames);
    ExpectReadsFrom(*segment.source, given.first);
    ExpectReadsFrom(*segment.open(), given.first);
  }
}

TEST_F(RequestedSegmentTest, AStartAtOrBeyondTheEndIsRefusedWithBothTimes) {
  try {
    audio::PrepareRequestedSegment(file_, Ticks(20'000'000), milliseconds(0), {});
    FAIL() << "a start beyond the end was prepared";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(),
                 "the start (2.000 s) lies at or beyond the end of the file (1.000 s)");
  }
}

}  // namespace
