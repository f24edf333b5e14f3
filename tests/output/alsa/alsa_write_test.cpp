// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/alsa/alsa_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <numeric>
#include <system_error>
#include <vector>

#include "audio/output/output.h"
#include "fake_stream.h"

namespace {

// Each sample gets its own value (1, 2, 3 and on, two to a frame), so a frame that is lost,
// repeated or written out of order changes the comparison; Ramp(1000) counts up to 2000, well
// inside int16_t.
std::vector<std::int16_t> Ramp(std::size_t frames) {
  std::vector<std::int16_t> samples(frames * 2);
  std::iota(samples.begin(), samples.end(), std::int16_t{1});
  return samples;
}

// One scripted device: the results its Write and Resume calls give in turn, and how many Prepare
// and Resume calls WriteFrames is expected to make while it still writes all 1000 frames.
struct Recovery {
  const char* name;
  std::vector<snd_pcm_sframes_t> writeResults;
  std::vector<int> resumeResults;
  int prepares;
  int resumes;
};

// Lets gtest name a failing parameter by its case name rather than by its bytes.
void PrintTo(const Recovery& recovery, std::ostream* stream) { *stream << recovery.name; }

class WriteFramesRecoveryTest : public ::testing::TestWithParam<Recovery> {};

// Whatever the device does on the way, each frame reaches it exactly once
// and in order: nothing lost, nothing repeated, nothing beyond.
TEST_P(WriteFramesRecoveryTest, WritesEveryFrameOnce) {
  const Recovery& recovery = GetParam();
  FakeStream stream;
  // Calls past the script take every frame offered: in short_writes, 300 + 1 + 0 + 500 = 801
  // frames go in four calls and a fifth takes the last 199.
  stream.writeResults.assign(recovery.writeResults.begin(), recovery.writeResults.end());
  stream.resumeResults.assign(recovery.resumeResults.begin(), recovery.resumeResults.end());
  const std::vector<std::int16_t> samples = Ramp(1000);

  EXPECT_EQ(audio::output::WriteFrames(stream, samples), 1000U);

  // Comparing the whole vector checks the count and the order of the frames, and that nothing
  // beyond them was written.
  EXPECT_EQ(stream.Samples(), samples);
  EXPECT_EQ(stream.Prepares(), recovery.prepares);
  EXPECT_EQ(stream.Resumes(), recovery.resumes);
}

INSTANTIATE_TEST_SUITE_P(
    Device, WriteFramesRecoveryTest,
    ::testing::Values(Recovery{"short_writes", {300, 1, 0, 500}, {}, 0, 0},
                      Recovery{"underrun", {400, -EPIPE}, {}, 1, 0},
                      Recovery{"underrun_twice", {-EPIPE, 10, -EPIPE}, {}, 2, 0},
                      Recovery{
                          "suspend_then_resume", {200, -ESTRPIPE}, {-EAGAIN, -EAGAIN, 0}, 0, 3},
                      Recovery{"suspend_resume_refused", {-ESTRPIPE}, {-ENOSYS}, 1, 1},
                      Recovery{"no_room_twice", {-EAGAIN, -EAGAIN}, {}, 0, 0}),
    [](const auto& parameter) { return std::string(parameter.param.name); });

// A script that ends in a failure WriteFrames must throw, with the errno text expected from
// what().
struct Failure {
  const char* name;
  std::vector<snd_pcm_sframes_t> writeResults;
  const char* message;
};

void PrintTo(const Failure& failure, std::ostream* stream) { *stream << failure.name; }

class WriteFramesFailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(WriteFramesFailureTest, ThrowsWithTheDevicesReason) {
  FakeStream stream;
  stream.writeResults.assign(GetParam().writeResults.begin(), GetParam().writeResults.end());
  try {
    audio::output::WriteFrames(stream, Ramp(100));
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
}

// The two for_ever cases script nine underruns or nine writes that take nothing, and expect
// WriteFrames to give up with an error within them rather than retry without end.
INSTANTIATE_TEST_SUITE_P(
    Device, WriteFramesFailureTest,
    ::testing::Values(
        Failure{"server_gone", {50, -EIO}, "Input/output error"},
        Failure{"device_unplugged", {-ENODEV}, "No such device"},
        Failure{"bad_state", {-EBADFD}, "File descriptor in bad state"},
        Failure{"underrun_for_ever",
                {-EPIPE, -EPIPE, -EPIPE, -EPIPE, -EPIPE, -EPIPE, -EPIPE, -EPIPE, -EPIPE},
                "Broken pipe"},
        Failure{"takes_nothing_for_ever", {0, 0, 0, 0, 0, 0, 0, 0, 0}, "Input/output error"}),
    [](const auto& parameter) { return std::string(parameter.param.name); });

// A device that asks for nothing for longer than a poll's second is no
// stall, as a sink that takes frames in bursts does; one that makes no room
// for kClockStallTimeout has stalled.
TEST(WriteFramesTest, NoRoomIsAStallOnlyAfterTheClockStallTimeout) {
  struct Case {
    const char* name;
    // The fake sleeps 100 ms for each, so the two cases leave the device without room for 1.5 s
    // and for 2.5 s.
    int timeouts;  // of 100 ms each
    bool stalls;
  };
  static constexpr Case kCases[] = {{"a_burst_later", 15, false}, {"never", 25, true}};
  for (const Case& testCase : kCases) {
    SCOPED_TRACE(testCase.name);
    FakeStream stream;
    // The first write takes 300 frames and the second finds no room, so WriteFrames waits and
    // meets the scripted timeouts; unscripted writes after that take every frame.
    stream.writeResults = {300, -EAGAIN};
    stream.roomTimeouts = testCase.timeouts;
    const auto started = std::chrono::steady_clock::now();
    if (!testCase.stalls) {
      EXPECT_EQ(audio::output::WriteFrames(stream, Ramp(1000)), 1000U);
    } else {
      EXPECT_THROW(audio::output::WriteFrames(stream, Ramp(1000)), audio::output::OutputStalled);
      // The stall must not be reported before the whole timeout has passed.
      EXPECT_GE(std::chrono::steady_clock::now() - started, audio::output::kClockStallTimeout);
    }
  }
}

TEST(WriteFramesTest, StopsAtAnInterruptionAndSaysHowFarItGot) {
  FakeStream stream;
  // After 600 frames the fake finds no room; the interruption is already raised, and WriteFrames
  // is expected to write the 600 frames that fit and return that count rather than wait for room.
  stream.fullAfterFrames = 600;
  stream.writeResults = {600};
  audio::output::Interruption interruption;
  interruption.Raise();

  EXPECT_EQ(audio::output::WriteFrames(stream, Ramp(1000), &interruption), 600U);
  EXPECT_EQ(stream.Frames(), 600U);
}

TEST(DrainFramesTest, ResumesASuspendedDeviceAndDrainsAgain) {
  FakeStream stream;
  // The first drain reports a suspend; the resume that follows has no script and returns 0, and
  // the second drain returns 0.
  stream.drainResults = {-ESTRPIPE, 0};
  audio::output::DrainFrames(stream);
  EXPECT_EQ(stream.Drains(), 2);
  EXPECT_EQ(stream.Resumes(), 1);
}

TEST(DrainFramesTest, ThrowsWhenTheDeviceFails) {
  FakeStream stream;
  // The test expects -EIO to end in a std::system_error rather than in a resume or a retry.
  stream.drainResults = {-EIO};
  EXPECT_THROW(audio::output::DrainFrames(stream), std::system_error);
}

}  // namespace
