// SPDX-License-Identifier: GPL-2.0-or-later
// Segments played through audio::Library into the private sound server and
// found again, to the frame, in the recording of its sink.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "audio/library/fade.h"
#include "audio/library/library.h"
#include "audio/output/alsa/alsa_output.h"
#include "fixtures.h"
#include "segment_check.h"
#include "sound_server.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::Milliseconds;

// Frames per second, used to turn the 0.7 s before the interrupt into an expected count of heard
// frames: 0.7 × 44100 = 30,870, give or take 0.1 × 44100 = 4,410.
constexpr double kRate = 44100.0;
// Divides the library's byte positions into frames, the unit segment_check works in.
constexpr std::uint64_t kBytesPerFrame = audio::kBytesPerOutputFrame;

// Each test's SetUp first points the environment at the private server, so any test here is
// skipped when that server does not answer.
class LibraryPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UseSoundServer sets PULSE_SERVER and PULSE_CLIENTCONFIG even when it returns false, so the
    // environment is already aimed at the private server before any device is opened.
    if (!e2e::UseSoundServer()) GTEST_SKIP() << "the private sound server does not answer";
  }

  // A library whose device is measured on its way to the sound server.
  audio::Library MeasuredLibrary() {
    // The factory stores its measuring stream in stream_, so stream_ stays empty until the library
    // calls the factory; the tests read stream_->Times() only after playback.
    return audio::Library([this] {
      stream_ = std::make_shared<e2e::MeasuringStream>(
          std::make_shared<audio::output::AlsaPcm>("default"));
      return std::make_shared<audio::output::AlsaOutput>(stream_);
    });
  }

  // Shared with the library's output, which writes through it while the test reads its times
  // afterwards.
  std::shared_ptr<e2e::MeasuringStream> stream_;
};

// Writes a generated WAV of `frames` frames at `rate` into the scratch directory and returns its
// path; a second call with the same name gives the same path.
std::string Fixture(const std::string& name, unsigned rate, std::uint64_t frames) {
  const std::string path = e2e::ScratchPath(name);
  fixtures::FixtureRecipe recipe;
  recipe.rate = rate;
  recipe.frames = frames;
  fixtures::WriteFixture(path, recipe);
  return path;
}

// One played stretch of a generated file; the times are in seconds of the file, and fileSeconds ×
// fileRate gives its frame count.
struct Segment {
  const char* name;
  unsigned fileRate;
  double fileSeconds;
  double startSeconds;
  double durationSeconds;  // 0: to the end of the file
};

// Makes gtest print only the segment's name when a parameterized case fails.
void PrintTo(const Segment& segment, std::ostream* stream) { *stream << segment.name; }

// Rounds to the nearest tick rather than truncating, so a start such as 0.75 s does not fall one
// tick short.
request::Ticks TicksOf(double seconds) {
  return std::chrono::round<request::Ticks>(std::chrono::duration<double>(seconds));
}

// Covers both file rates, stretches in the middle, to the end (duration 0), from frame 0, and one
// of 0.002 s, about 88 frames at 44100 Hz.
constexpr Segment kSegments[] = {
    {"44k_middle", 44100, 3.0, 0.5, 1.0},
    {"48k_middle", 48000, 3.0, 0.75, 1.2},
    {"44k_to_the_end", 44100, 2.0, 1.25, 0.0},
    {"48k_to_the_end", 48000, 2.0, 0.3, 0.0},
    {"44k_from_the_start", 44100, 1.0, 0.0, 0.4},
    {"44k_shorter_than_a_period", 44100, 1.0, 0.2, 0.002},
};

class SegmentTest : public LibraryPlaybackTest, public ::testing::WithParamInterface<Segment> {};

TEST_P(SegmentTest, RecordingHoldsExactlyTheSegment) {
  const Segment segment = GetParam();
  // For example 3.0 s × 48000 Hz gives a 144,000-frame file.
  const std::string file =
      Fixture(std::string(segment.name) + ".wav", segment.fileRate,
              static_cast<std::uint64_t>(segment.fileSeconds * segment.fileRate));
  e2e::Recording recording(e2e::ScratchPath(std::string(segment.name) + ".recording.wav"));
  audio::Library library = MeasuredLibrary();

  const Clock::time_point initStart = Clock::now();
  // Opened at 44100 Hz for every case, including the 48000 Hz files.
  library.Init(playback::kDefaultDevice, 44100, 0);
  const Clock::time_point loadStart = Clock::now();
  const playback::SampleHandle sample = library.SampleLoad(false, file, 0, 0, 3, 0x80020000);
  const playback::ChannelHandle channel = library.SampleGetChannel(sample, false);
  // The start is turned into bytes by the channel itself, so it lies in the same byte positions
  // that ChannelSetPosition and ChannelSetEnd take.
  const std::uint64_t start = library.ChannelTicksToBytes(channel, TicksOf(segment.startSeconds));
  library.ChannelSetPosition(channel, start, playback::kPositionByte);
  const std::uint64_t length = library.ChannelGetLength(sample, playback::kPositionByte);
  // With no duration the segment runs to the channel's full length, so `end - start` below still
  // gives its size.
  std::uint64_t end = length;
  // Only a positive duration sets an end; 0 leaves the channel to play to the end of the file.
  if (segment.durationSeconds > 0) {
    end = start + library.ChannelTicksToBytes(channel, TicksOf(segment.durationSeconds));
    library.ChannelSetEnd(channel, end);
  }
  // Fulfilled by the end handler on whatever thread calls it; get() below blocks until then, so if
  // the handler never runs the test hangs rather than fails.
  std::promise<Clock::time_point> ended;
  library.ChannelOnEnd(channel, [&] { ended.set_value(Clock::now()); });
  const Clock::time_point playStart = Clock::now();
  library.ChannelPlay(channel, false);
  const Clock::time_point playReturned = Clock::now();
  // Called at once after ChannelPlay; the printout measures when it returns against the start of
  // the drain.
  library.ChannelStop(channel);
  const Clock::time_point stopReturned = Clock::now();
  const Clock::time_point endCalled = ended.get_future().get();
  // The recording is stopped only after the library is freed, so it spans everything the device
  // played.
  library.Free();
  recording.Stop();

  // Byte positions become frames for segment_check, which compares the recording with the file
  // from this frame on.
  const std::uint64_t startFrame = start / kBytesPerFrame;
  const std::uint64_t frames = (end - start) / kBytesPerFrame;
  const segment_check::Finding finding =
      segment_check::Check({file, startFrame, frames, recording.Path(), 1});
  const e2e::HearingTimes times = stream_->Times();
  // Zero frames of difference are allowed; on failure the finding is printed as JSON together with
  // the underruns MeasuringStream counted.
  EXPECT_TRUE(segment_check::Exact(finding, 0))
      << segment_check::ToJson(finding)
      << "; underruns the writer recovered from: " << times.recoveries;

  // Timings are printed for inspection only; none of them is checked here.
  std::printf(
      "init %.1f ms, load and position %.1f ms, ChannelPlay %.2f ms, drain %.1f ms, "
      "ChannelStop returned %.1f ms after the drain began, end handler %.1f ms before\n",
      Milliseconds(initStart, loadStart), Milliseconds(loadStart, playStart),
      Milliseconds(playStart, playReturned), Milliseconds(*times.drainStarted, *times.drainEnded),
      Milliseconds(*times.drainStarted, stopReturned), Milliseconds(endCalled, stopReturned));
}

// Names each instance after its segment, for example
// Files/SegmentTest.RecordingHoldsExactlyTheSegment/48k_middle.
INSTANTIATE_TEST_SUITE_P(Files, SegmentTest, ::testing::ValuesIn(kSegments),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

TEST_F(LibraryPlaybackTest, InterruptFadesOutAtOnceAndEndsTheChannel) {
  // Three seconds at 44100 Hz: 132,300 frames, far more than is heard before the interrupt.
  const std::string file = Fixture("interrupted.wav", 44100, 3 * 44100);
  e2e::Recording recording(e2e::ScratchPath("interrupted.recording.wav"));
  audio::Library library = MeasuredLibrary();
  library.Init(playback::kDefaultDevice, 44100, 0);
  const playback::SampleHandle sample = library.SampleLoad(false, file, 0, 0, 3, 0x80020000);
  const playback::ChannelHandle channel = library.SampleGetChannel(sample, false);
  // 4,410 frames, 0.1 s into the file.
  const std::uint64_t startFrame = 4410;
  library.ChannelSetPosition(channel, startFrame * kBytesPerFrame, playback::kPositionByte);
  library.ChannelPlay(channel, false);

  // As a signal's thread would: while the main thread waits in ChannelStop.
  Clock::time_point interrupted;
  Clock::time_point interruptReturned;
  // The times are written on this thread and read only after join(), which orders those writes
  // before the reads.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(700ms);
    interrupted = Clock::now();
    library.Interrupt();
    interruptReturned = Clock::now();
  });
  // The main thread is in here when Interrupt comes, about 700 ms later.
  library.ChannelStop(channel);
  const Clock::time_point stopReturned = Clock::now();
  interrupter.join();
  library.Free();
  recording.Stop();

  const e2e::HearingTimes times = stream_->Times();
  // The fade is drained: the drain ends as its last frame is heard.
  ASSERT_TRUE(times.drainEnded.has_value());
  // From the Interrupt call to the last frame of the drained fade; it must be under 50 ms, and
  // ChannelStop must return within 100 ms.
  const double toSilence = Milliseconds(interrupted, *times.drainEnded);
  std::printf(
      "Interrupt: silent %.1f ms after the call, Interrupt returned after %.1f ms, "
      "ChannelStop %.1f ms after the call\n",
      toSilence, Milliseconds(interrupted, interruptReturned),
      Milliseconds(interrupted, stopReturned));
  EXPECT_LT(toSilence, 50.0);
  EXPECT_LT(Milliseconds(interrupted, stopReturned), 100.0);

  // The sound is the file from the start up to the fade, which ends it in
  // silence: only the fade's frames differ from the decode.
  const segment_check::Finding finding =
      segment_check::Check({file, startFrame, 3 * 44100 - startFrame, recording.Path(), 1});
  ASSERT_TRUE(finding.found) << segment_check::ToJson(finding);
  EXPECT_EQ(finding.startErrorFrames, 0);
  // About 700 ms of sleep before the interrupt: 0.7 × 44100 = 30,870 frames, within ±4,410.
  EXPECT_NEAR(static_cast<double>(finding.heardFrames), 0.7 * kRate, 0.1 * kRate);
  EXPECT_LE(finding.mismatchedFrames, audio::kFadeFrames) << segment_check::ToJson(finding);
  // The first mismatching frame must lie within the fade's length before the last frame of sound,
  // so everything before the fade matches the decode.
  EXPECT_GE(finding.firstMismatchFrameInRecording,
            finding.lastSoundFrameInRecording - static_cast<std::int64_t>(audio::kFadeFrames))
      << segment_check::ToJson(finding);
}

}  // namespace

namespace {

// A server of the test's own, so that killing it harms no other test.
TEST_F(LibraryPlaybackTest, AServerKilledDuringPlayMakesChannelStopThrowPromptly) {
  // A directory of its own, distinct from the shared server's.
  const std::string directory = e2e::ScratchPath("doomed-server");
  // VESKAR_SOUND_SERVER is pasted into the command as a string literal; the single quotes keep
  // paths with spaces whole for the shell.
  ASSERT_EQ(std::system(("'" VESKAR_SOUND_SERVER "' start '" + directory + "'").c_str()), 0);
  // Overwrites what SetUp set; later tests are unaffected, because each one's SetUp sets
  // PULSE_SERVER again through UseSoundServer.
  setenv("PULSE_SERVER", ("unix:" + directory + "/native").c_str(), 1);
  const std::string file = Fixture("doomed.wav", 44100, 3 * 44100);
  // A plain output with no MeasuringStream, so stream_ stays empty in this test.
  audio::Library library([] { return audio::output::OpenAlsaOutput("default"); });
  library.Init(playback::kDefaultDevice, 44100, 0);
  const playback::SampleHandle sample = library.SampleLoad(false, file, 0, 0, 3, 0x80020000);
  const playback::ChannelHandle channel = library.SampleGetChannel(sample, false);
  library.ChannelPlay(channel, false);
  // Lets playback run for 300 ms before the server is killed.
  std::this_thread::sleep_for(300ms);
  const Clock::time_point killed = Clock::now();
  // The server's pid is read from the pid file in its directory.
  ASSERT_EQ(std::system(("kill -KILL $(cat '" + directory + "/pid')").c_str()), 0);

  // ChannelStop must end by throwing std::system_error; returning normally is a failure.
  try {
    library.ChannelStop(channel);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& error) {
    const std::string message = error.what();
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(message.rfind("audio device 'alsa:default' lost: ", 0), 0U) << message;
    std::printf("%s, %.1f ms after the kill\n", message.c_str(),
                Milliseconds(killed, Clock::now()));
  }
  // Checked whether or not it threw: the call must come back within one second of the kill.
  EXPECT_LT(Milliseconds(killed, Clock::now()), 1000.0);
  library.Free();
  // Its result is ignored, since the server is already dead.
  std::system(("'" VESKAR_SOUND_SERVER "' stop '" + directory + "'").c_str());
}

}  // namespace
