// SPDX-License-Identifier: GPL-2.0-or-later
#include "request/playback_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "request/request_error.h"
#include "request/round.h"

namespace request {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// dateiname is the path, start is in ticks and dauer is the play time in milliseconds.
struct RequestCase {
  std::vector<std::string_view> arguments;
  std::string_view dateiname;
  std::int64_t start;
  std::int64_t dauer;
};

// ticks: 20,000,000 is 2 s; a long-form end of 80,000,000 ticks is 8,000 ms.
const RequestCase kRequestCases[] = {
    {{}, "", 0, 0},
    {{"", ""}, "", 0, 0},
    {{"song.mp3"}, "song.mp3", 0, 0},
    {{"  song.mp3\t"}, "song.mp3", 0, 0},
    {{"/Lessons/Unit", "3.mp3"}, "/Lessons/Unit 3.mp3", 0, 0},
    {{"/a", "", "b"}, "/a b", 0, 0},
    {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, "1 2 3 4 5 6 7 8 9 10", 0, 0},
    // "=" without "#": the segment text is dropped.
    {{"song.mp3=20000000"}, "song.mp3", 0, 0},
    {{"song.mp3=junk"}, "song.mp3", 0, 0},
    {{"song.mp3 =20000000#80000000"}, "song.mp3 ", 20'000'000, 6'000},
    {{"/Lessons/Unit", "3.mp3=20000000#80000000"}, "/Lessons/Unit 3.mp3", 20'000'000, 6'000},
    // A "#" before the "=" belongs to the path; a later "=" to the segment.
    {{"a#b.mp3=0#80000000"}, "a#b.mp3", 0, 8'000},
    {{"a.mp3=0#8000=000"}, "a.mp3", 0, 8'000},
    // Long form: the last four characters are dropped unread.
    {{"a.mp3=0#8000abcd"}, "a.mp3", 0, 8'000},
    {{"a.mp3=0#123456789"}, "a.mp3", 0, 12'345},
    {{"a.mp3=20000000#20000000"}, "a.mp3", 20'000'000, 0},
    {{"a.mp3=80000000#20000000"}, "a.mp3", 80'000'000, -6'000},
    {{"a.mp3=5000#00000000"}, "a.mp3", 5'000, 0},     // round(0.5) = 0
    {{"a.mp3=15000#00000000"}, "a.mp3", 15'000, -2},  // round(1.5) = 2
    {{"a.mp3=25000#00000000"}, "a.mp3", 25'000, -2},  // round(2.5) = 2
    {{"a.mp3=$10#00010000"}, "a.mp3", 16, 1},
    // Short form: units of 1/50,000 ms, 7 characters at most.
    {{"a.mp3=0#9999999"}, "a.mp3", 0, 200},
    {{"a.mp3=0#2500000"}, "a.mp3", 0, 50},
    {{"a.mp3=0#24999"}, "a.mp3", 0, 0},
    {{"a.mp3=0#25000"}, "a.mp3", 0, 0},  // round(0.5) = 0
    {{"a.mp3=0#75000"}, "a.mp3", 0, 2},  // round(1.5) = 2
    {{"a.mp3=0#-75000"}, "a.mp3", 0, -2},
    {{"a.mp3=0#"}, "a.mp3", 0, 2'000},
    {{"a.mp3=0#abc"}, "a.mp3", 0, 2'000},
    {{"a.mp3=0#12x"}, "a.mp3", 0, 2'000},
    {{"a.mp3=0#75000 "}, "a.mp3", 0, 2},  // the request text is trimmed
    {{"a.mp3= +7#$FFFFFF"}, "a.mp3", 7, 336},
    // Characters are counted in UTF-16 code units: "€" is one, "𝄞" two.
    {{"a.mp3=0#\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
      "123"},
     "a.mp3",
     0,
     2'000},
    {{"a.mp3=0#1234\xE2\x82\xAC\xF0\x9D\x84\x9E"}, "a.mp3", 0, 2'000},
    {{"a.mp3=0#1234\xE2\x82\xAC\xE2\x82\xAC\xF0\x9D\x84\x9E"}, "a.mp3", 0, 1'234},
    // Path bytes are kept as they are, valid UTF-8 or not.
    {{"\xFF\xFEname.mp3=0#80000000"}, "\xFF\xFEname.mp3", 0, 8'000},
    // No silent overflow: the difference saturates.
    {{"a.mp3=-9223372036854775808#92233720368547758070000"}, "a.mp3", kMin, kMax},
    {{"a.mp3=9223372036854775807#-92233720368547758080000"}, "a.mp3", kMax, kMin},
};

// Copies the views into the strings that ReadPlaybackRequest takes.
std::vector<std::string> Arguments(const std::vector<std::string_view>& arguments) {
  return {arguments.begin(), arguments.end()};
}

// Arguments are joined with single spaces, empty ones are skipped, only the first ten are used and
// the whole is trimmed; a space before '=' stays in the path. In "a.mp3=$10#00010000" the start is
// 16 ticks and the long end "0001" is 1 ms, so 1 − 0.0016 rounds to 1. In " +7#$FFFFFF" the
// seven-character short form is 16,777,215 / 50,000 = 335.5 ms, rounded to 336. "1234€€𝄞" is eight
// UTF-16 units, so the long form drops "€€𝄞" and leaves 1,234 ms.
TEST(PlaybackRequest, ReadsEveryFormOfTheGrammar) {
  for (const RequestCase& testCase : kRequestCases) {
    PlaybackRequest request;
    const std::vector<std::string> arguments = Arguments(testCase.arguments);
    // A short form that is not a number falls back to 2,000 ms, while a long form that is not a
    // number raises an error.
    ReadPlaybackRequest(arguments, request);
    SCOPED_TRACE(testing::Message()
                 << "first argument: '" << (arguments.empty() ? "" : arguments[0]) << "'");
    EXPECT_EQ(request.dateiname, testCase.dateiname);
    EXPECT_EQ(request.start, testCase.start);
    EXPECT_EQ(request.dauer, testCase.dauer);
  }
}

// start is whatever the reader stored before the failing conversion; the path is already stored
// and dauer stays 0.
struct ErrorCase {
  std::string_view argument;
  std::string_view message;
  std::int64_t start;  // as left by the failed step
};

// "8 seconds" is nine characters, so it is read as the long form and loses its last four, leaving
// "8 sec". The 23 nines lose four, and the remaining 19 still exceed int64. "1234𝄞567" is nine
// UTF-16 units; dropping four cuts 𝄞 in half, and the lone half shows in the message as a
// replacement character.
constexpr ErrorCase kErrorCases[] = {
    {"a.mp3=#80000000", "'' ist kein gültiger Integerwert", 0},
    {"a.mp3=2s#80000000", "'2s' ist kein gültiger Integerwert", 0},
    {"a.mp3=20000000 #80000000", "'20000000 ' ist kein gültiger Integerwert", 0},
    {"a.mp3=20000000#8 seconds", "'8 sec' ist kein gültiger Integerwert", 20'000'000},
    {"a.mp3=0#99999999999999999999999", "'9999999999999999999' ist kein gültiger Integerwert", 0},
    // The cut through a character outside the BMP leaves a lone half.
    {"a.mp3=0#1234\xF0\x9D\x84\x9E"
     "567",
     "'1234\xEF\xBF\xBD' ist kein gültiger Integerwert", 0},
};

TEST(PlaybackRequest, MalformedNumbersRaiseTheConversionError) {
  for (const ErrorCase& testCase : kErrorCases) {
    PlaybackRequest request;
    const std::vector<std::string> arguments{std::string(testCase.argument)};
    try {
      ReadPlaybackRequest(arguments, request);
      ADD_FAILURE() << "no conversion error for '" << testCase.argument << "'";
    } catch (const EConvertError& error) {
      EXPECT_EQ(error.what(), testCase.message);
      EXPECT_EQ(request.dateiname, "a.mp3");
      EXPECT_EQ(request.start, testCase.start);
      EXPECT_EQ(request.dauer, 0);
    }
  }
}

// Only the first ten arguments count, so an eleventh is dropped even when it is the only nonblank
// one. Blank arguments add nothing, and the joined text is trimmed.
TEST(PlaybackRequest, ArgumentsThatJoinToNothingGiveAnEmptyRequestText) {
  const std::vector<std::string> blank{"", " ", "\t"};
  EXPECT_EQ(RequestText(blank), "");
  const std::vector<std::string> eleventh{"", "", "", "", "", "", "", "", "", "", "a.mp3"};
  EXPECT_EQ(RequestText(eleventh), "");
  const std::vector<std::string> path{" /Lessons/Unit", "", "3.mp3 "};
  EXPECT_EQ(RequestText(path), "/Lessons/Unit 3.mp3");
}

struct PlayableCase {
  std::string_view argument;
  std::string_view refusal;  // empty when the request can be played
};

// A negative start is reported ahead of a negative play time, so "-1#-50000" names the start.
// -25,001 units are -0.50002 ms and round to -1, which is refused. -25,000 units round to 0,
// meaning the whole file.
constexpr PlayableCase kPlayableCases[] = {
    {"a.mp3", ""},
    {"a.mp3=0#0", ""},
    {"a.mp3=20000000#20000000", ""},
    {"=0#80000000", "no audio file given"},
    {"a.mp3=-1#", "the start is negative"},
    {"a.mp3=-10000000#20000000", "the start is negative"},
    {"a.mp3=-1#-50000", "the start is negative"},
    {"a.mp3=80000000#20000000", "the segment ends before it starts"},
    {"a.mp3=0#-50000", "the play time is negative"},
    {"a.mp3=0#-25001", "the play time is negative"},
    {"a.mp3=0#-25000", ""},  // round(-0.5) = 0: the whole file
};

TEST(PlaybackRequest, ARequestThatCannotBePlayedIsRefusedForWhatIsWrong) {
  for (const PlayableCase& testCase : kPlayableCases) {
    SCOPED_TRACE(testCase.argument);
    PlaybackRequest request;
    ReadPlaybackRequest(std::vector<std::string>{std::string(testCase.argument)}, request);
    try {
      CheckPlayable(request);
      EXPECT_EQ(testCase.refusal, "");
    } catch (const RequestError& error) {
      EXPECT_EQ(error.what(), testCase.refusal);
    }
  }
}

// Half values go to the even neighbour and values beyond int64 clamp to its limits, matching the
// saturated differences in the request table.
TEST(Round, HalvesGoToTheEvenNeighbourAndExtremesSaturate) {
  constexpr struct {
    double value;
    std::int64_t rounded;
  } kCases[] = {
      {0.5, 0},  {1.5, 2},  {2.5, 2},      {-0.5, 0},      {-1.5, -2},
      {0.49, 0}, {0.51, 1}, {1e300, kMax}, {-1e300, kMin},
  };
  for (const auto& testCase : kCases) {
    EXPECT_EQ(Round(testCase.value), testCase.rounded) << testCase.value;
  }
}

}  // namespace
}  // namespace request
