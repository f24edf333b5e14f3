// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/exit_status.h"
#include "app/veskar_mp3_player.h"
#include "fake_audio_library.h"
#include "framework/application.h"

namespace {

/// A scratch folder with a playable-looking file, a directory and a FIFO.
class PlayerTest : public testing::Test {
 protected:
  // The folder name carries the process id, so parallel runs do not share files. folder.mp3 is a
  // directory and fifo.mp3 a FIFO, both with an audio file's extension, so the refusal cases reach
  // the directory and regular-file checks instead of a missing-file error. song.mp3 only has to
  // exist, since the fake library never decodes it.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("veskar-player-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_ / "folder.mp3");
    std::ofstream(folder_ / "song.mp3") << "not decoded by the fake";
    ::mkfifo((folder_ / "fifo.mp3").c_str(), 0600);
  }
  // remove_all also takes the FIFO and the directory, so each test starts from a freshly made
  // folder.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Path(std::string_view name) const { return (folder_ / name).string(); }

  /// Creates the player as the main program does, with `arguments`.
  std::unique_ptr<TVeskarMP3Player> Create(std::vector<std::string> arguments) {
    // The form is built through application_, so the Failed, OnIdle, Run and Terminated checks in
    // the tests see the state that this construction leaves.
    return application_.CreateForm<TVeskarMP3Player>(library_, std::move(arguments));
  }

  std::filesystem::path folder_;
  FakeAudioLibrary library_;
  framework::Application application_;
};

TEST_F(PlayerTest, PlaysTheSegmentThroughTheLibraryInOrder) {
  auto player = Create({Path("song.mp3") + "=20000000#80000000"});
  ASSERT_FALSE(application_.Failed());
  // Construction already called Init on the fake; clearing the log lets the expected list start at
  // the first call made from the idle handler.
  library_.calls.clear();
  bool done = true;
  player->AppIdle(application_, done);

  // The fake converts 2 s (20,000,000 ticks) to 352,800 bytes. The play time is end minus start,
  // 60,000,000 ticks or 1,058,400 bytes. The channel's end is the start's byte position plus that:
  // 352,800 + 1,058,400 = 1,411,200.
  const std::vector<std::string> expected = {
      "SampleLoad(false, " + Path("song.mp3") + ", 0, 0, 3, 0x80020000)",
      "SampleGetChannel(sample, false)",
      "ChannelTicksToBytes(channel, 20000000)",
      "ChannelSetPosition(channel, 352800, 0)",
      "ChannelTicksToBytes(channel, 60000000)",
      "ChannelSetEnd(channel, 1411200)",
      "ChannelOnEnd(channel)",
      "ChannelPlay(channel, false)",
  };
  EXPECT_EQ(library_.calls, expected);
  // The timer runs for the play time in milliseconds: 60,000,000 ticks / 10,000 = 6,000.
  EXPECT_EQ(player->Timer1.Interval(), 6000u);
  EXPECT_TRUE(player->Timer1.Enabled());
  EXPECT_TRUE(done);
}

TEST_F(PlayerTest, WithoutAPlayTimeItPlaysTheRestOfTheFile) {
  // 10.0125 s of sound from 2.5 s: the rest is 7.5125 s, 7512 ms (to even).
  library_.lengthBytes = 441'551 * 4;
  auto player = Create({Path("song.mp3") + "=25000000#"});
  player->dauer = 0;  // the short form's default is 2 s; play the rest
  library_.calls.clear();
  player->play();

  const std::vector<std::string> expected = {
      "SampleLoad(false, " + Path("song.mp3") + ", 0, 0, 3, 0x80020000)",
      "SampleGetChannel(sample, false)",
      "ChannelTicksToBytes(channel, 25000000)",
      "ChannelSetPosition(channel, 441000, 0)",
      "ChannelGetLength(sample, 0)",
      "ChannelBytesToMilliseconds(sample, 1325204)",
      "ChannelOnEnd(channel)",
      "ChannelPlay(channel, false)",
  };
  EXPECT_EQ(library_.calls, expected);
  EXPECT_EQ(player->dauer, 7512);
  EXPECT_EQ(player->Timer1.Interval(), 7512u);
}

// One row per play-time form: the segment text after the path, the expected log entries where the
// play time becomes bytes and where the end is set, and the timer interval.
struct PlayTimeCase {
  std::string_view segment;
  std::string_view playTimeCall;  // what the play time is converted with
  std::string_view endCall;
  std::uint32_t interval;
};

// Short form in the first row: 2,500,000 units of 1/50,000 ms are 50 ms or 500,000 ticks, and the
// end is the 1 s start (176,400 bytes) plus 8,820 bytes. Long form in the second row: dropping the
// last four characters leaves 12,346 ms, so the dropped digits are lost from the ticks. In the
// last three rows the trailing xxxx are the four characters the long form drops, and the interval
// is held at the largest 32-bit value.
constexpr PlayTimeCase kPlayTimes[] = {
    {"=10000000#2500000", "ChannelTicksToBytes(channel, 500000)", "ChannelSetEnd(channel, 185220)",
     50},
    {"=0#123466789", "ChannelTicksToBytes(channel, 123460000)", "ChannelSetEnd(channel, 2177836)",
     12'346},
    // The longest play time in ticks, and beyond it milliseconds whose ticks
    // or byte positions would overflow: past the end of every file.
    {"=0#$346DC5D638865xxxx", "ChannelTicksToBytes(channel, 9223372036854770000)",
     "ChannelSetEnd(channel, 162700282730118144)", 0xFFFF'FFFF},
    {"=0#$346DC5D638866xxxx", "ChannelTicksToBytes(channel, 9223372036854775807)",
     "ChannelSetEnd(channel, 162700282730118244)", 0xFFFF'FFFF},
    {"=0#$7FFFFFFFFFFFFFFFxxxx", "ChannelTicksToBytes(channel, 9223372036854775807)",
     "ChannelSetEnd(channel, 162700282730118244)", 0xFFFF'FFFF},
};

TEST_F(PlayerTest, ThePlayTimeBecomesTheChannelsEndAndTheTimersInterval) {
  for (const PlayTimeCase& playTime : kPlayTimes) {
    SCOPED_TRACE(playTime.segment);
    // Each row gets its own library and application, so the log keeps Init at index 0. Entries 5
    // and 6 follow SampleLoad, SampleGetChannel, the start's conversion and the start's position.
    FakeAudioLibrary library;
    framework::Application application;
    auto player = application.CreateForm<TVeskarMP3Player>(
        library, std::vector<std::string>{Path("song.mp3") + std::string(playTime.segment)});
    ASSERT_FALSE(application.Failed());
    player->play();
    ASSERT_GE(library.calls.size(), 7u);
    EXPECT_EQ(library.calls[5], playTime.playTimeCall);
    EXPECT_EQ(library.calls[6], playTime.endCall);
    EXPECT_EQ(player->Timer1.Interval(), playTime.interval);
  }
}

TEST_F(PlayerTest, TheEndOfThePlayTimeStopsReleasesAndEnds) {
  // Run() lets the 1 ms timer fire. The last three calls give the order: play, then stop, then the
  // library is freed.
  auto player = Create({Path("song.mp3") + "=0#50000"});  // 1 ms
  application_.Run();

  ASSERT_FALSE(application_.Failed());
  ASSERT_GE(library_.calls.size(), 3u);
  const std::vector<std::string> last(library_.calls.end() - 3, library_.calls.end());
  EXPECT_EQ(last, (std::vector<std::string>{"ChannelPlay(channel, false)", "ChannelStop(channel)",
                                            "Free()"}));
  EXPECT_FALSE(player->Timer1.Enabled());
  // After the end the timer is off and the application is told to terminate, which is what lets
  // Run() return.
  EXPECT_TRUE(application_.Terminated());
}

TEST_F(PlayerTest, ASoundThatEndsEarlyEndsThePlayTimeAtOnce) {
  auto player = Create({Path("song.mp3") + "=0#80000000000"});  // 8,000 s
  bool done = true;
  player->AppIdle(application_, done);
  // The first idle event registers the end callback with the fake; without it there would be
  // nothing to call.
  ASSERT_TRUE(library_.onEnd);
  library_.onEnd();  // from the library's thread, in truth
  // Run() handles the early end long before the 8,000 s timer would fire. Free() must come last,
  // and ChannelStop is counted to show the channel is stopped exactly once.
  application_.Run();

  EXPECT_EQ(library_.calls.back(), "Free()");
  EXPECT_EQ(std::count(library_.calls.begin(), library_.calls.end(), "ChannelStop(channel)"), 1);
}

TEST_F(PlayerTest, PlayRunsOnceHoweverOftenIdleFires) {
  auto player = Create({Path("song.mp3")});
  // Idle fires repeatedly in a running application, so startphase has to gate play() and the
  // sample is loaded only once.
  for (int idle = 0; idle < 5; ++idle) {
    bool done = true;
    player->AppIdle(application_, done);
  }
  EXPECT_EQ(std::count_if(library_.calls.begin(), library_.calls.end(),
                          [](const std::string& call) { return call.starts_with("SampleLoad"); }),
            1);
  EXPECT_FALSE(player->startphase);
}

TEST_F(PlayerTest, APlayableRequestOpensTheDeviceAndWaitsForTheIdleEvent) {
  auto player = Create({Path("song.mp3")});
  EXPECT_FALSE(application_.Failed());
  // Construction only opens the device; loading waits for the idle event that OnIdle is now set
  // to.
  EXPECT_EQ(library_.calls, (std::vector<std::string>{"Init(-1, 44100, 0)"}));
  EXPECT_TRUE(application_.OnIdle);
  EXPECT_TRUE(player->startphase);
}

// argument and message may each hold one '@'; status is the exit status expected from
// ReportFailure.
struct RefusalCase {
  std::string_view name;
  bool initFails;
  std::string_view argument;  // "@" stands for the scratch folder
  std::string_view message;
  int status;
};

// Device and file problems give status 1. Requests that are malformed or cannot be played give
// status 2. The conversion message is worded in German, as EConvertError words it.
constexpr RefusalCase kRefusals[] = {
    {"device", true, "@/song.mp3", "cannot open audio device 'default': No such device", 1},
    {"missing file", false, "@/gone.mp3", "cannot open '@/gone.mp3': No such file or directory", 1},
    {"directory", false, "@/folder.mp3", "'@/folder.mp3' is a directory", 1},
    {"fifo", false, "@/fifo.mp3", "'@/fifo.mp3' is not a regular file", 1},
    {"conversion", false, "@/song.mp3=2s#80000000", "'2s' ist kein gültiger Integerwert", 2},
    {"empty path", false, "=0#80000000", "no audio file given", 2},
    {"end before start", false, "@/song.mp3=80000000#20000000", "the segment ends before it starts",
     2},
    {"negative start", false, "@/song.mp3=-1#", "the start is negative", 2},
    {"negative start, long form", false, "@/song.mp3=-10000000#20000000", "the start is negative",
     2},
    {"negative length", false, "@/song.mp3=0#-50000", "the play time is negative", 2},
};

// Replaces only the first '@', which is all that any row uses.
std::string WithFolder(std::string_view text, const std::string& folder) {
  std::string result(text);
  if (const auto at = result.find('@'); at != std::string::npos) {
    result.replace(at, 1, folder);
  }
  return result;
}

TEST_F(PlayerTest, EveryRefusalIsReportedOnceAndPlaysNothing) {
  for (const RefusalCase& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    FakeAudioLibrary library;
    library.initFails = refusal.initFails;
    framework::Application application;
    int status = app::kSuccess;
    // Errors raised while the form is built reach OnException, which records the status that
    // ReportFailure returns.
    application.OnException = [&status](framework::Application&, const std::exception& error) {
      status = app::ReportFailure(error);
    };

    // Stderr is captured across both construction and Run(). The message must appear exactly once,
    // with the program's prefix and a closing full stop.
    testing::internal::CaptureStderr();
    auto player = application.CreateForm<TVeskarMP3Player>(
        library, std::vector<std::string>{WithFolder(refusal.argument, folder_.string())});
    application.Run();
    const std::string reported = testing::internal::GetCapturedStderr();

    const std::string message = WithFolder(refusal.message, folder_.string());
    EXPECT_EQ(reported, "Veskar MP3 Player: " + message + ".\n");
    ASSERT_TRUE(application.Failed());
    EXPECT_EQ(status, refusal.status);
    // A refused request leaves no idle handler and never loads a sample.
    EXPECT_FALSE(application.OnIdle);
    EXPECT_TRUE(
        std::none_of(library.calls.begin(), library.calls.end(),
                     [](const std::string& call) { return call.starts_with("SampleLoad"); }));
  }
}

}  // namespace
