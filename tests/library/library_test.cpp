// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "audio/format/sample_conversion.h"
#include "audio/library/fade.h"
#include "audio/library/repetition.h"
#include "audio/output/alsa/alsa_output.h"
#include "counting_decoder.h"
#include "fake_stream.h"
#include "fixtures.h"

namespace {

// The sample flags StartSegment and most loads pass, as the player does; channels_used_up leaves
// out kSampleOverrideLongest, so running out of channels throws there instead of taking over.
constexpr std::uint32_t kPlayerFlags = playback::kSampleUnicode | playback::kSampleOverrideLongest;
// One second at 44,100 Hz; byte positions are four bytes a frame, so the whole fixture is 176,400
// bytes.
constexpr std::uint64_t kFixtureFrames = 44'100;

using request::Ticks;
using std::chrono::milliseconds;

// Each test gets a fresh library and FakeStream, while the fixture file is written once for the
// whole suite and shared with the parameterized suites derived from this fixture.
class LibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory carries the process id, so suites run at the same time by different processes
    // write to different directories.
    directory_ = std::filesystem::temp_directory_path() /
                 ("veskar_library_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    file_ = (directory_ / "noise.wav").string();
    fixtures::FixtureRecipe recipe;
    recipe.frames = kFixtureFrames;
    fixtures::WriteFixture(file_, recipe);
  }
  // Also removes the files individual tests add to the directory, such as text.wav.
  static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }

  // Every opening of the device counts in opened_ and writes into this test's stream_ through a
  // real AlsaOutput, so the tests observe exactly what reaches the device.
  audio::Library library_{[this] {
    ++opened_;
    return std::make_shared<audio::output::AlsaOutput>(stream_);
  }};
  std::shared_ptr<FakeStream> stream_ = std::make_shared<FakeStream>();
  int opened_ = 0;
  static inline std::filesystem::path directory_;
  static inline std::string file_;
};

// What the player's play does, up to ChannelPlay.
playback::ChannelHandle StartSegment(playback::AudioLibrary& library, const std::string& file,
                                     Ticks start, std::optional<Ticks> duration) {
  // Start and duration are converted to bytes separately and the end is their sum. For example,
  // Ticks(2'500'000) is 11,025 frames (44,100 bytes) and Ticks(5'000'000) adds 22,050 frames,
  // ending at frame 33,075.
  const playback::SampleHandle sample = library.SampleLoad(false, file, 0, 0, 3, kPlayerFlags);
  const playback::ChannelHandle channel = library.SampleGetChannel(sample, false);
  const std::uint64_t position = library.ChannelTicksToBytes(channel, start);
  library.ChannelSetPosition(channel, position, playback::kPositionByte);
  // Without a duration no end is set, and the channel plays to the end of the file.
  if (duration)
    library.ChannelSetEnd(channel, position + library.ChannelTicksToBytes(channel, *duration));
  library.ChannelPlay(channel, false);
  return channel;
}

// A second Init on an open device must fail with logic_error, and opened_ shows the factory ran
// once.
TEST_F(LibraryTest, InitOpensTheDefaultDevice) {
  library_.Init(playback::kDefaultDevice, 44100, 0);
  EXPECT_EQ(opened_, 1);
  try {
    library_.Init(playback::kDefaultDevice, 44100, 0);
    FAIL() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "the audio device is open already");
  }
}

// One call the library must refuse: name becomes the test name, call gets the library and the
// fixture path, and message is the exact what() expected.
struct Refusal {
  const char* name;
  std::function<void(audio::Library&, const std::string& file)> call;
  const char* message;
};

// Lets gtest print a case by its name, since the struct holds a std::function.
void PrintTo(const Refusal& refusal, std::ostream* stream) { *stream << refusal.name; }

class LibraryRefusalTest : public LibraryTest, public ::testing::WithParamInterface<Refusal> {};

// Any std::exception is caught, so the check is on the message alone, not the exception type.
TEST_P(LibraryRefusalTest, ThrowsWithAClearMessage) {
  try {
    GetParam().call(library_, file_);
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LibraryRefusalTest,
    ::testing::Values(
        Refusal{"init_other_device", [](auto& library, auto&) { library.Init(1, 44100, 0); },
                "only the default audio device (-1) is offered"},
        Refusal{"init_other_rate", [](auto& library, auto&) { library.Init(-1, 48000, 0); },
                "the output rate must be 44100 Hz"},
        Refusal{"init_flags", [](auto& library, auto&) { library.Init(-1, 44100, 4); },
                "no output flags are supported"},
        Refusal{"load_from_memory",
                [](auto& library, auto& file) { library.SampleLoad(true, file, 0, 0, 3, 0); },
                "samples are loaded from files only"},
        Refusal{"load_part",
                [](auto& library, auto& file) { library.SampleLoad(false, file, 10, 0, 3, 0); },
                "only whole files are loaded"},
        Refusal{"load_no_channels",
                [](auto& library, auto& file) { library.SampleLoad(false, file, 0, 0, 0, 0); },
                "a sample needs at least one channel"},
        Refusal{"load_flags",
                [](auto& library, auto& file) { library.SampleLoad(false, file, 0, 0, 3, 4); },
                "unsupported sample flags"},
        Refusal{"unknown_sample", [](auto& library, auto&) { library.SampleGetChannel(7, false); },
                "no sample has handle 7"},
        Refusal{"unknown_channel", [](auto& library, auto&) { library.ChannelStop(7); },
                "no channel has handle 7"},
        Refusal{"negative_time",
                [](auto& library, auto&) { library.ChannelTicksToBytes(1, Ticks(-1)); },
                "a negative position is not valid"},
        Refusal{"start_at_the_end",
                [](auto& library, auto& file) {
                  // 44,100 × 4 bytes is frame 44,100, one second in, exactly the file's length,
                  // which the library refuses as a start.
                  const auto sample = library.SampleLoad(false, file, 0, 0, 3, kPlayerFlags);
                  library.ChannelSetPosition(library.SampleGetChannel(sample, false),
                                             kFixtureFrames * 4, 0);
                },
                "the start (1.000 s) lies at or beyond the end of the file (1.000 s)"},
        Refusal{"play_before_init",
                [](auto& library, auto& file) {
                  // The sample loads and gets a channel without a device; only ChannelPlay needs
                  // Init.
                  const auto sample = library.SampleLoad(false, file, 0, 0, 3, kPlayerFlags);
                  library.ChannelPlay(library.SampleGetChannel(sample, false), false);
                },
                "the audio device is not open"},
        Refusal{"channels_used_up",
                [](auto& library, auto& file) {
                  // The sample has two channels; the third SampleGetChannel finds both in use.
                  const auto sample =
                      library.SampleLoad(false, file, 0, 0, 2, playback::kSampleUnicode);
                  library.SampleGetChannel(sample, false);
                  library.SampleGetChannel(sample, false);
                  library.SampleGetChannel(sample, false);
                },
                "all 2 channels of the sample are in use"}),
    [](const auto& parameter) { return std::string(parameter.param.name); });

// A text file named .wav: the library must pass on the decoder's own message unchanged.
TEST_F(LibraryTest, ALoadThatFailsSaysWhatTheDecoderSaid) {
  const std::string text = (directory_ / "text.wav").string();
  fixtures::WriteBytes(text, "not audio at all, only text that goes on for a while");
  std::string decoderMessage;
  try {
    audio::OpenDecoder(text);
  } catch (const std::exception& error) {
    decoderMessage = error.what();
  }
  // Guards the comparison below: an empty message would mean OpenDecoder accepted the file and the
  // test would prove nothing.
  ASSERT_FALSE(decoderMessage.empty());
  try {
    library_.SampleLoad(false, text, 0, 0, 3, kPlayerFlags);
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_EQ(error.what(), decoderMessage);
  }
}

struct TimeToBytes {
  Ticks time;
  std::uint64_t bytes;
};

// One tick is 100 ns: 10,000,000 ticks are one second, 44,100 frames of four bytes. Ticks(114) is
// 0.50274 frames, rounded to one frame (4 bytes). At exact halves, 220.5 goes down to 220 and
// 661.5 up to 662, both even. Ticks::max comes to 40,675,070,682,529,561 frames.
constexpr TimeToBytes kTimesToBytes[] = {
    {Ticks(0), 0},
    {Ticks(10'000'000), 176'400},
    {Ticks(25'000'000), 441'000},
    {Ticks(100), 0},                          // 0.441 frames
    {Ticks(114), 4},                          // 0.50274 frames
    {Ticks(50'000), 4 * 220},                 // 220.5 frames: halves go to even
    {Ticks(150'000), 4 * 662},                // 661.5 frames
    {Ticks(36'000'000'000), 635'040'000},     // an hour
    {Ticks::max(), 162'700'282'730'118'244},  // no overflow on the way
};

struct BytesToTime {
  std::uint64_t bytes;
  milliseconds time;
};

// Bytes become frames and then round to the nearest millisecond: 22 frames are 0.4989 ms, so 0; 23
// frames are 0.5215 ms, so 1. The last row takes the largest byte count above back to Ticks::max
// in milliseconds.
constexpr BytesToTime kBytesToTimes[] = {
    {0, milliseconds(0)},
    {176'400, milliseconds(1000)},
    {4 * 22, milliseconds(0)},  // 0.4989 ms
    {4 * 23, milliseconds(1)},  // 0.5215 ms
    {162'700'282'730'118'244, milliseconds(922'337'203'685'478)},
};

// Conversions are asked of handle 1 with no sample loaded, and still return these values.
TEST_F(LibraryTest, TimesBecomeWholeFramesOfFourBytesAndBytesWholeMilliseconds) {
  for (const TimeToBytes& conversion : kTimesToBytes) {
    EXPECT_EQ(library_.ChannelTicksToBytes(1, conversion.time), conversion.bytes)
        << conversion.time.count();
  }
  for (const BytesToTime& conversion : kBytesToTimes) {
    EXPECT_EQ(library_.ChannelBytesToMilliseconds(1, conversion.bytes), conversion.time)
        << conversion.bytes;
  }
}

// ChannelGetLength accepts the sample's handle as well as its channels' handles, and taking
// channels leaves the reported length unchanged.
TEST_F(LibraryTest, TheLengthIsTheFilesInBytesForTheSampleAndItsChannels) {
  const playback::SampleHandle sample = library_.SampleLoad(false, file_, 0, 0, 3, kPlayerFlags);
  EXPECT_EQ(library_.ChannelGetLength(sample, 0), kFixtureFrames * 4);
  const playback::ChannelHandle first = library_.SampleGetChannel(sample, false);
  const playback::ChannelHandle second = library_.SampleGetChannel(sample, false);
  EXPECT_EQ(library_.ChannelGetLength(sample, 0), kFixtureFrames * 4);
  EXPECT_EQ(library_.ChannelGetLength(first, 0), kFixtureFrames * 4);
  EXPECT_EQ(library_.ChannelGetLength(second, 0), kFixtureFrames * 4);
}

// The segment, converted as the player's play does it, reaches the device
// exactly: its frames are the file's decode from round(start × 44,100) on.
TEST_F(LibraryTest, PlaysTheSegmentOfTheFileAndStopReturnsOnceItIsOver) {
  // ChannelStop returns only once the segment is over, so the stream holds all of it by the next
  // line.
  library_.Init(playback::kDefaultDevice, 44100, 0);
  const playback::ChannelHandle channel =
      StartSegment(library_, file_, Ticks(2'500'000), Ticks(5'000'000));
  library_.ChannelStop(channel);

  // The expected frames go through the same decoder, Source and 16-bit conversion, so a match is
  // exact: 22,050 frames from frame 11,025 on.
  audio::Source reference(audio::OpenDecoder(file_));
  std::vector<float> decoded(2 * kFixtureFrames);
  ASSERT_EQ(reference.Read(decoded.data(), kFixtureFrames), kFixtureFrames);
  std::vector<std::int16_t> expected(2 * 22'050);
  audio::ConvertToSixteenBit(std::span(decoded).subspan(2 * 11'025, 2 * 22'050), expected);
  EXPECT_EQ(stream_->Samples(), expected);
}

// position, end and expectedFrames are in frames; the test multiplies by four for the library's
// byte positions.
struct Span {
  const char* name;
  std::uint64_t position;
  std::optional<std::uint64_t> end;
  std::uint64_t expectedFrames;
};

void PrintTo(const Span& span, std::ostream* stream) { *stream << span.name; }

class LibrarySpanTest : public LibraryTest, public ::testing::WithParamInterface<Span> {};

// The device gets exactly the frames [position, end) of the file, in
// frames as the library's byte positions give them: the first one is the
// file's frame at the position, none is missing, none lies past the end; a
// channel with nothing to play has nothing to wait for either.
TEST_P(LibrarySpanTest, WritesExactlyTheFramesFromPositionToEnd) {
  const Span& span = GetParam();
  library_.Init(playback::kDefaultDevice, 44100, 0);
  const playback::SampleHandle sample = library_.SampleLoad(false, file_, 0, 0, 3, kPlayerFlags);
  const playback::ChannelHandle channel = library_.SampleGetChannel(sample, false);
  // Position 0 skips the call, which tests the channel's default start.
  if (span.position > 0)
    library_.ChannelSetPosition(channel, span.position * 4, playback::kPositionByte);
  if (span.end) library_.ChannelSetEnd(channel, *span.end * 4);
  std::promise<void> ended;
  // The end callback must fire within a second of ChannelStop even when the span is empty.
  library_.ChannelOnEnd(channel, [&] { ended.set_value(); });
  library_.ChannelPlay(channel, false);
  library_.ChannelStop(channel);
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(1)), std::future_status::ready);

  audio::Source reference(audio::OpenDecoder(file_));
  std::vector<float> decoded(2 * kFixtureFrames);
  ASSERT_EQ(reference.Read(decoded.data(), kFixtureFrames), kFixtureFrames);
  std::vector<std::int16_t> expected(2 * span.expectedFrames);
  audio::ConvertToSixteenBit(std::span(decoded).subspan(2 * span.position, expected.size()),
                             expected);
  EXPECT_EQ(stream_->Samples(), expected);
  // One drain when anything was written and none for an empty span; nothing is dropped.
  EXPECT_EQ(stream_->Drains(), span.expectedFrames > 0 ? 1 : 0);
  EXPECT_EQ(stream_->Drops(), 0);
}

// The expected frame counts: 5,678 − 1,234 = 4,444; 44,100 − 43,100 = 1,000; an end of 50,000 is
// held at the file's end, 44,100 − 100 = 44,000; an end equal to the position plays nothing.
INSTANTIATE_TEST_SUITE_P(
    Spans, LibrarySpanTest,
    ::testing::Values(Span{"whole_file", 0, std::nullopt, kFixtureFrames},
                      Span{"middle", 1'234, 5'678, 4'444},
                      Span{"to_the_end", 43'100, std::nullopt, 1'000},
                      Span{"last_frame_only", kFixtureFrames - 1, std::nullopt, 1},
                      Span{"end_beyond_the_file", 100, 50'000, kFixtureFrames - 100},
                      Span{"end_at_the_position", 100, 100, 0}, Span{"one_frame", 500, 501, 1}),
    [](const auto& parameter) { return std::string(parameter.param.name); });

// The repetition's second field behaves as a gap in milliseconds: 250 gives 11,025 frames, 5 gives
// 220.5 rounded to 220, 15 gives 661.5 rounded to 662, and 1 gives 44.1 rounded to 44.
struct Repeat {
  const char* name;
  audio::Repetition repetition;
  /// The silence expected between two repetitions.
  std::uint64_t gapFrames;
  // Any non-default Effects makes Bypassed false, and the test then checks level only loosely.
  audio::Effects effects;
};

void PrintTo(const Repeat& repeat, std::ostream* stream) { *stream << repeat.name; }

class LibraryRepeatTest : public LibraryTest, public ::testing::WithParamInterface<Repeat> {};

// Every repetition is the segment frame for frame, through the same effects
// (the later ones opened and set up again, not measured again), and every
// gap exactly its silence, to the nearest frame with halves to even; the
// channel ends once the last repetition has been heard, in one drain.
TEST_P(LibraryRepeatTest, PlaysEachRepetitionExactlyWithItsGapBetween) {
  const Repeat& repeat = GetParam();
  constexpr std::uint64_t kFirst = 1'000;
  constexpr std::uint64_t kFrames = 2'000;
  // The decoder factory ignores the path and always returns a 44,100-frame CountingDecoder, so
  // "counting" is only a name and each frame's value tells which frame it is.
  audio::Library library(
      [this] { return std::make_shared<audio::output::AlsaOutput>(stream_); }, repeat.effects,
      [](const std::string&) { return std::make_unique<CountingDecoder>(44'100); },
      repeat.repetition);
  library.Init(playback::kDefaultDevice, 44100, 0);
  const playback::SampleHandle sample =
      library.SampleLoad(false, "counting", 0, 0, 3, kPlayerFlags);
  const playback::ChannelHandle channel = library.SampleGetChannel(sample, false);
  library.ChannelSetPosition(channel, 4 * kFirst, playback::kPositionByte);
  library.ChannelSetEnd(channel, 4 * (kFirst + kFrames));
  std::promise<void> ended;
  library.ChannelOnEnd(channel, [&] { ended.set_value(); });
  library.ChannelPlay(channel, false);
  library.ChannelStop(channel);
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(1)), std::future_status::ready);

  const std::uint32_t count = repeat.repetition.count;
  const std::vector<std::int16_t> samples = stream_->Samples();
  // count plays and count − 1 gaps. For three_times_250_ms: 3 × 2,000 + 2 × 11,025 = 28,050
  // frames, 56,100 samples.
  ASSERT_EQ(samples.size(), 2 * (count * kFrames + (count - 1) * repeat.gapFrames));
  const auto first = samples.begin();
  const std::vector<std::int16_t> once(first, first + 2 * kFrames);
  // Bypassed, the 16-bit left sample must equal the frame's own code again; with gain, only a
  // lowered first sample is checked.
  if (repeat.effects.Bypassed()) {
    for (std::uint64_t frame = 0; frame < kFrames; ++frame)
      ASSERT_EQ(once[2 * frame], CodeOf(kFirst + frame)) << frame;
  } else {
    EXPECT_LT(once[0], CodeOf(kFirst));
  }
  for (std::uint32_t number = 1; number < count; ++number) {
    SCOPED_TRACE(number);
    // Repetition number n starts after n plays and n − 1 gaps; for number 1, the gap begins at
    // sample 4,000.
    const auto gap = first + static_cast<std::ptrdiff_t>(2 * number * kFrames +
                                                         2 * (number - 1) * repeat.gapFrames);
    const auto next = gap + static_cast<std::ptrdiff_t>(2 * repeat.gapFrames);
    EXPECT_TRUE(std::all_of(gap, next, [](std::int16_t value) { return value == 0; }));
    // Each later repetition must match the first sample for sample, effects included.
    EXPECT_TRUE(std::equal(once.begin(), once.end(), next));
  }
  // All repetitions share one drain, made after the last.
  EXPECT_EQ(stream_->Drains(), 1);
}

INSTANTIATE_TEST_SUITE_P(Repeats, LibraryRepeatTest,
                         ::testing::Values(Repeat{"once", {1, 250}, 0, {}},
                                           Repeat{"three_times_no_gap", {3, 0}, 0, {}},
                                           Repeat{"three_times_250_ms", {3, 250}, 11'025, {}},
                                           Repeat{"gap_of_a_half_frame_to_even", {2, 5}, 220, {}},
                                           Repeat{"gap_of_a_half_frame_up", {2, 15}, 662, {}},
                                           Repeat{"with_gain", {3, 1}, 44, {1.0, -6.0, {}, {}}}),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

// After one play and stop, both playing again and moving the position throw logic_error.
TEST_F(LibraryTest, AChannelPlaysOnlyOnce) {
  library_.Init(playback::kDefaultDevice, 44100, 0);
  const playback::ChannelHandle channel = StartSegment(library_, file_, Ticks(0), Ticks(10'000));
  library_.ChannelStop(channel);
  try {
    library_.ChannelPlay(channel, false);
    FAIL() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "the channel has played already");
  }
  EXPECT_THROW(library_.ChannelSetPosition(channel, 40, playback::kPositionByte), std::logic_error);
}

// Decoding that stops before the segment's end: what was decoded is played
// and heard to its last frame, and then Stop says why the rest was not.
TEST_F(LibraryTest, DecodingThatStopsEarlyIsHeardToWhereItStoppedAndStopSaysWhy) {
  // The decoder stops at frame 1,500, which is 1,500 / 44,100 ≈ 0.034 s, well before the 22,050
  // frames the segment asks for.
  audio::Library library(
      [this] { return std::make_shared<audio::output::AlsaOutput>(stream_); }, {},
      [](const std::string&) { return std::make_unique<CountingDecoder>(44'100, 1'500); });
  library.Init(playback::kDefaultDevice, 44100, 0);
  const playback::ChannelHandle channel =
      StartSegment(library, "counting", Ticks(0), Ticks(5'000'000));
  try {
    library.ChannelStop(channel);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "'counting' stops decoding at 0.034 s: it stops");
  }
  const std::vector<std::int16_t> samples = stream_->Samples();
  // Exactly the frames decoded reach the device, each left sample naming its frame, and the drain
  // still runs once before Stop throws.
  ASSERT_EQ(samples.size(), 2U * 1'500);
  for (std::size_t frame = 0; frame < 1'500; ++frame) ASSERT_EQ(samples[2 * frame], CodeOf(frame));
  EXPECT_EQ(stream_->Drains(), 1);
}

TEST_F(LibraryTest, ADeviceLostDuringPlayMakesStopThrow) {
  // The stream takes 441 frames on the first write and reports ENODEV on the second, which Stop
  // turns into a system_error naming the device.
  stream_->writeResults = {441, -ENODEV};
  library_.Init(playback::kDefaultDevice, 44100, 0);
  const playback::ChannelHandle channel = StartSegment(library_, file_, Ticks(0), std::nullopt);
  try {
    library_.ChannelStop(channel);
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_STREQ(error.what(), "audio device 'alsa:fake' lost: No such device");
  }
}

TEST_F(LibraryTest, OneChannelPlaysAtATime) {
  // The first channel's writes block after 441 frames, so it is still playing when the second
  // starts; Interrupt then ends it.
  stream_->fullAfterFrames = 441;
  library_.Init(playback::kDefaultDevice, 44100, 0);
  StartSegment(library_, file_, Ticks(0), std::nullopt);
  try {
    StartSegment(library_, file_, Ticks(0), std::nullopt);
    FAIL() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "another channel is playing");
  }
  library_.Interrupt();
}

TEST_F(LibraryTest, TakingOverTheLongestPlayingChannelEndsIt) {
  library_.Init(playback::kDefaultDevice, 44100, 0);
  // A one-channel sample loaded with kSampleOverrideLongest: the second SampleGetChannel takes
  // over the first, whose handle is then unknown.
  const playback::SampleHandle sample = library_.SampleLoad(false, file_, 0, 0, 1, kPlayerFlags);
  const playback::ChannelHandle first = library_.SampleGetChannel(sample, false);
  const playback::ChannelHandle second = library_.SampleGetChannel(sample, false);
  EXPECT_NE(first, second);
  EXPECT_THROW(library_.ChannelStop(first), std::invalid_argument);
  EXPECT_NO_THROW(library_.ChannelPlay(second, false));
  EXPECT_NO_THROW(library_.ChannelStop(second));
}

// As a signal's thread does it: from another thread, once the device takes
// nothing more, so that only the interruption ends the ChannelStop the main
// thread calls meanwhile (at once, or from its wait).
TEST_F(LibraryTest, InterruptEndsAChannelThatStopWaitsFor) {
  // The stream blocks after two blocks of 441 frames. WaitForBlockedWriter makes sure the writer
  // is stuck before the interrupting thread starts, so only Interrupt can end the Stop.
  stream_->fullAfterFrames = 2 * 441;
  library_.Init(playback::kDefaultDevice, 44100, 0);
  const playback::ChannelHandle channel = StartSegment(library_, file_, Ticks(0), std::nullopt);
  ASSERT_TRUE(stream_->WaitForBlockedWriter());
  std::thread interrupter([&] { library_.Interrupt(); });
  EXPECT_NO_THROW(library_.ChannelStop(channel));
  interrupter.join();
  // After the interruption, kFadeFrames more frames are written, the fade-out, and nothing after
  // that.
  EXPECT_EQ(stream_->Frames(), 2 * 441 + audio::kFadeFrames);

  // Later channels end at once, silent.
  const playback::ChannelHandle later = StartSegment(library_, file_, Ticks(0), std::nullopt);
  EXPECT_NO_THROW(library_.ChannelStop(later));
  EXPECT_EQ(stream_->Frames(), 2 * 441 + audio::kFadeFrames);
}

// Free forgets the sample handles and closes the device; a second Free does not throw, and Init
// succeeds again.
TEST_F(LibraryTest, FreeReleasesEverythingAndTheLibraryOpensAgain) {
  library_.Init(playback::kDefaultDevice, 44100, 0);
  const playback::SampleHandle sample = library_.SampleLoad(false, file_, 0, 0, 3, kPlayerFlags);
  library_.Free();
  EXPECT_THROW(library_.SampleGetChannel(sample, false), std::invalid_argument);
  library_.Free();
  EXPECT_NO_THROW(library_.Init(playback::kDefaultDevice, 44100, 0));
}

}  // namespace
