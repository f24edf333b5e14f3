// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "audio/output/alsa/alsa_output.h"
#include "counting_decoder.h"
#include "fake_output.h"
#include "fake_stream.h"

namespace {

using namespace std::chrono_literals;

// Each test builds a fresh source, since a channel plays only once. The checks below expect frame
// f of the counting decoder to carry CodeOf(f) on the left and its negation on the right.
std::unique_ptr<audio::Source> CountingSource(std::uint64_t length) {
  return std::make_unique<audio::Source>(std::make_unique<CountingDecoder>(length));
}

// Frame f of what the stream got, as the frame of the source it came from.
std::int16_t Left(const std::vector<std::int16_t>& samples, std::size_t frame) {
  // Samples are interleaved stereo, so frame f's left sample sits at index 2f; for example, frame
  // 3 is samples[6].
  return samples[2 * frame];
}

// One case: a source of `length` frames, a start set with SetPosition, an optional end set with
// SetEnd, and the frames the stream must get. For example, "middle" runs from 1,234 to 5,678 and
// gives 4,444, while "end_beyond_the_source" is cut by the source's 10,000 frames to 9,900.
struct Span {
  const char* name;
  std::uint64_t length;
  std::uint64_t position;
  std::optional<std::uint64_t> end;
  std::uint64_t expectedFrames;
};

// Lets gtest name a failing case by its `name` rather than dumping the struct's bytes.
void PrintTo(const Span& span, std::ostream* stream) { *stream << span.name; }

class ChannelSpanTest : public ::testing::TestWithParam<Span> {};

// The stream gets exactly the frames [position, end): the first one is the
// source's frame at the position, none is missing, none lies past the end.
TEST_P(ChannelSpanTest, WritesExactlyTheFramesFromPositionToEnd) {
  const Span& span = GetParam();
  auto stream = std::make_shared<FakeStream>();
  std::promise<void> ended;
  {
    // The channel lives in this block only, so it is gone before the stream's samples are read.
    // Stop follows Play at once, yet the whole span must still arrive and OnEnd must fire within a
    // second.
    audio::Channel channel(CountingSource(span.length));
    // A zero position is left unset, so the channel's own default start is also covered.
    if (span.position > 0) channel.SetPosition(span.position);
    if (span.end) channel.SetEnd(*span.end);
    channel.OnEnd([&] { ended.set_value(); });
    channel.Play(std::make_shared<audio::output::AlsaOutput>(stream));
    channel.Stop();
    EXPECT_EQ(ended.get_future().wait_for(1s), std::future_status::ready);
  }
  const std::vector<std::int16_t> samples = stream->Samples();
  // Two samples make one frame here.
  ASSERT_EQ(samples.size() / 2, span.expectedFrames);
  for (std::size_t frame = 0; frame < span.expectedFrames; ++frame) {
    // A missing, doubled or shifted frame fails here, and the message names its index. The right
    // channel's negated code also catches swapped channels.
    ASSERT_EQ(Left(samples, frame), CodeOf(span.position + frame)) << "frame " << frame;
    ASSERT_EQ(samples[2 * frame + 1], -CodeOf(span.position + frame)) << "frame " << frame;
  }
  // A channel with nothing to play has nothing to wait for either.
  EXPECT_EQ(stream->Drains(), span.expectedFrames > 0 ? 1 : 0);
  // A stop that ends normally must drain the device, never drop what it holds.
  EXPECT_EQ(stream->Drops(), 0);
}

// The lambda names each instance after its case, for example .../middle.
INSTANTIATE_TEST_SUITE_P(Spans, ChannelSpanTest,
                         ::testing::Values(Span{"whole_source", 10'000, 0, std::nullopt, 10'000},
                                           Span{"middle", 10'000, 1'234, 5'678, 4'444},
                                           Span{"to_the_end", 10'000, 9'000, std::nullopt, 1'000},
                                           Span{"last_frame_only", 10'000, 9'999, std::nullopt, 1},
                                           Span{"end_beyond_the_source", 10'000, 100, 50'000,
                                                9'900},
                                           Span{"end_at_the_position", 10'000, 100, 100, 0},
                                           Span{"one_frame", 10'000, 500, 501, 1}),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

// The source is 44,100 frames long, so position 44,100 equals its length. The message gives both
// values in seconds, with 44,100 frames shown as 1.000 s.
TEST(ChannelTest, RefusesAStartAtOrBeyondTheEnd) {
  audio::Channel channel(CountingSource(44'100));
  try {
    channel.SetPosition(44'100);
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(),
                 "the start (1.000 s) lies at or beyond the end of the file (1.000 s)");
  }
  // The last frame, 44,099, is still a valid start.
  EXPECT_NO_THROW(channel.SetPosition(44'099));
}

TEST(ChannelTest, ADeviceLostDuringPlayEndsTheChannelAndStopSaysSo) {
  auto stream = std::make_shared<FakeStream>();
  // Two writes of 441 frames succeed and the third fails. So 882 frames arrive, the device is
  // dropped once, OnEnd runs once, and Stop throws the error.
  stream->writeResults = {441, 441, -EIO};
  std::atomic<int> ends = 0;
  {
    audio::Channel channel(CountingSource(10'000));
    channel.OnEnd([&] { ++ends; });
    channel.Play(std::make_shared<audio::output::AlsaOutput>(stream));
    try {
      channel.Stop();
      FAIL() << "no exception";
    } catch (const std::system_error& error) {
      EXPECT_STREQ(error.what(), "audio device 'alsa:fake' lost: Input/output error");
    }
    EXPECT_FALSE(channel.Playing());
  }
  EXPECT_EQ(stream->Frames(), 882U);
  EXPECT_EQ(stream->Drops(), 1);
  EXPECT_EQ(ends, 1);
}

// Checks that `samples` are frames [first, first + kept) of a counting
// source, then a fade of the frames that follow them down to silence.
void ExpectFramesThenFade(const std::vector<std::int16_t>& samples, std::uint64_t first,
                          std::size_t kept) {
  // Exactly `kept` frames plus kFadeFrames of fade are expected, and nothing after the fade.
  ASSERT_EQ(samples.size() / 2, kept + audio::kFadeFrames);
  for (std::size_t frame = 0; frame < kept; ++frame)
    ASSERT_EQ(Left(samples, frame), CodeOf(first + frame));
  double previousGain = 1.0;
  // The gain is the ratio of output to source. It may rise by at most 1e-3 between frames, which
  // leaves room for int16 rounding.
  for (std::size_t frame = kept; frame < samples.size() / 2; ++frame) {
    const double gain = Left(samples, frame) / static_cast<double>(CodeOf(first + frame));
    ASSERT_LE(gain, previousGain + 1e-3) << "frame " << frame;
    previousGain = gain;
  }
  // The fade starts at 99% or more of the next frame's level, without a jump, and ends at zero.
  EXPECT_GT(Left(samples, kept), CodeOf(first + kept) * 0.99);
  EXPECT_EQ(Left(samples, samples.size() / 2 - 1), 0);
}

// Interrupted while the device is full: what comes next is written as a
// fade to silence of kFadeFrames, and not one frame after it.
TEST(ChannelTest, InterruptFadesTheNextFramesOutAndWritesNothingAfter) {
  // 7 × 441 = 3,087 frames, after which the fake stream takes no more.
  constexpr std::size_t kBeforeFull = 7 * 441;  // whole periods
  auto stream = std::make_shared<FakeStream>();
  stream->fullAfterFrames = kBeforeFull;
  audio::Channel channel(CountingSource(20'000));
  channel.SetPosition(1'000);
  channel.Play(std::make_shared<audio::output::AlsaOutput>(stream));
  ASSERT_TRUE(stream->WaitForFrames(kBeforeFull));

  channel.Interrupt(1s);
  EXPECT_FALSE(channel.Playing());
  EXPECT_NO_THROW(channel.Stop());

  // Source frames 1,000 to 4,086 must arrive intact, then the fade.
  ExpectFramesThenFade(stream->Samples(), 1'000, kBeforeFull);
  EXPECT_EQ(stream->Drains(), 1);
}

// The output fills after `fullAfterFrames` and, on interrupt, takes back `unheardFrames`. For
// example, "while_writing" keeps 5,000 − 3,000 = 2,000 frames, source frames 1,000 to 2,999. In
// "while_draining", the 4,000-frame source started at 1,000 has all of its 3,000 frames written
// before the fill point.
struct TakeBack {
  const char* name;
  std::uint64_t length;
  std::size_t fullAfterFrames;
  std::size_t unheardFrames;
};

void PrintTo(const TakeBack& takeBack, std::ostream* stream) { *stream << takeBack.name; }

class ChannelTakeBackTest : public ::testing::TestWithParam<TakeBack> {};

// An output that takes back what it has not played yet: the fade starts at
// the first frame taken back, made of the frames that were there.
TEST_P(ChannelTakeBackTest, TheFadeStartsWhereTheOutputTookFramesBack) {
  const TakeBack& takeBack = GetParam();
  auto output = std::make_shared<FakeOutput>();
  output->fullAfterFrames = takeBack.fullAfterFrames;
  output->unheardFrames = takeBack.unheardFrames;
  audio::Channel channel(CountingSource(takeBack.length));
  channel.SetPosition(1'000);
  channel.Play(output);
  // Polls for at most 500 × 10 ms until the output has taken its fill.
  for (int waited = 0; output->FramesWritten() < takeBack.fullAfterFrames && waited < 500;
       ++waited) {
    std::this_thread::sleep_for(10ms);
  }

  channel.Interrupt(1s);
  EXPECT_NO_THROW(channel.Stop());

  ExpectFramesThenFade(output->Samples(), 1'000, takeBack.fullAfterFrames - takeBack.unheardFrames);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ChannelTakeBackTest,
                         ::testing::Values(TakeBack{"while_writing", 20'000, 5'000, 3'000},
                                           TakeBack{"while_draining", 4'000, 3'000, 1'000},
                                           TakeBack{"nothing_taken_back", 20'000, 5'000, 0}),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

// With Interrupt before Play, nothing is written, but OnEnd must still fire.
TEST(ChannelTest, InterruptBeforePlayWritesNothingAndStillEnds) {
  auto stream = std::make_shared<FakeStream>();
  std::promise<void> ended;
  audio::Channel channel(CountingSource(20'000));
  channel.OnEnd([&] { ended.set_value(); });
  channel.Interrupt(1s);
  channel.Play(std::make_shared<audio::output::AlsaOutput>(stream));
  EXPECT_NO_THROW(channel.Stop());
  EXPECT_EQ(ended.get_future().wait_for(1s), std::future_status::ready);
  EXPECT_EQ(stream->Frames(), 0U);
}

// The stream takes 2,000 of the 3,000 frames, then nothing more. Stop must report the device as
// lost rather than wait on.
TEST(ChannelTest, StopGivesUpOnADeviceThatTakesNothingMore) {
  auto stream = std::make_shared<FakeStream>();
  stream->fullAfterFrames = 2'000;
  audio::Channel channel(CountingSource(3'000));
  channel.Play(std::make_shared<audio::output::AlsaOutput>(stream));
  ASSERT_TRUE(stream->WaitForFrames(2'000));
  const auto started = std::chrono::steady_clock::now();
  try {
    channel.Stop();
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "audio device 'alsa:fake' lost: it stopped playing");
  }
  // The 1,000 frames left and the buffer take 63 ms; then a margin of 2 s,
  // once more when the writer's last block counted as progress (a slow,
  // sanitized build): still well before the device's 10-s wait would end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms);
}

// After Stop, a second Play and a new position are both refused as logic errors.
TEST(ChannelTest, PlaysOnlyOnce) {
  auto stream = std::make_shared<FakeStream>();
  audio::Channel channel(CountingSource(100));
  channel.Play(std::make_shared<audio::output::AlsaOutput>(stream));
  channel.Stop();
  EXPECT_THROW(channel.Play(std::make_shared<audio::output::AlsaOutput>(stream)), std::logic_error);
  EXPECT_THROW(channel.SetPosition(10), std::logic_error);
}

TEST(ApplyFadeOutTest, FallsSmoothlyToSilenceAlsoWhenAppliedInPieces) {
  std::vector<std::int16_t> whole(2 * audio::kFadeFrames, 20'000);
  // The fade is applied once to the whole block, and once as two pieces: 100 frames, then the rest
  // with their starting frame 100. Both must give the same samples, so the fade depends only on
  // each frame's index in it.
  audio::ApplyFadeOut(whole, 0, audio::kFadeFrames);
  std::vector<std::int16_t> pieces(2 * audio::kFadeFrames, 20'000);
  audio::ApplyFadeOut(std::span(pieces).first(2 * 100), 0, audio::kFadeFrames);
  audio::ApplyFadeOut(std::span(pieces).subspan(2 * 100), 100, audio::kFadeFrames);

  EXPECT_EQ(whole, pieces);
  EXPECT_GT(whole[0], 19'990);
  EXPECT_EQ(whole[whole.size() - 1], 0);
  // The step of 2 compares each sample with the same channel's sample in the previous frame.
  for (std::size_t index = 2; index < whole.size(); ++index)
    ASSERT_LE(whole[index], whole[index - 2]);
}

}  // namespace
