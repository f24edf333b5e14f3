// SPDX-License-Identifier: GPL-2.0-or-later
// The PipeWire output against real PipeWire servers of scripts/sound-server:
// the shared one of the test run (the pipewire_server fixture) for what
// plays, and servers of a test's own for what breaks them.

#include "audio/output/pipewire/pipewire_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/library/fade.h"
#include "output_play.h"
#include "segment_check.h"
#include "sound_server_script.h"

namespace {

using namespace std::chrono_literals;
using audio::output::DeviceEntry;
using audio::output::Interruption;
using audio::output::Output;
using audio::output::OutputStalled;
using audio::output::ServerAbsent;
using audio::output::StreamIdentity;
using output_play::Heard;
using output_play::MakeDeadSocket;
using output_play::Noise;
using output_play::WriteAll;
using sound_server_script::Command;
using sound_server_script::Milliseconds;
using sound_server_script::OutputOf;
using sound_server_script::Quoted;
using sound_server_script::Recording;
using sound_server_script::RunCommand;
using Clock = std::chrono::steady_clock;

// Samples are interleaved, kChannels to a frame, so a span of n frames is n * kChannels samples.
constexpr std::size_t kChannels = audio::kOutputChannels;
using audio::kFadeFrames;
// The null sink the script gives every server.
constexpr const char* kSink = "veskar";

// The application name, media name and role a mixer shows for the stream;
// MixersShowTheStreamAndItsMediaName looks for each of them in pactl's listing.
const StreamIdentity kIdentity{"VeskarAudioPlayer", "noise.wav", "Music"};

// A PipeWire server of the script, whose client environment (DIR/env) this
// process takes on.
class PipeWireServer {
 public:
  explicit PipeWireServer(std::string directory) : directory_(std::move(directory)) {}

  const std::string& Directory() const { return directory_; }
  // Whether the script's status command succeeds for this directory; the fixture skips its tests
  // when it does not.
  bool Answers() const { return RunCommand(Command("status " + Quoted(directory_))); }

  // Takes each line of the form export NAME=VALUE into this process with setenv, overwriting;
  // lines without the prefix or without '=' are skipped, and a value that begins with a quote
  // loses its first and last characters, so export A='b c' sets A to b c.
  void UseEnvironment() const {
    std::ifstream file(directory_ + "/env");
    for (std::string line; std::getline(file, line);) {
      const std::string prefix = "export ";
      const std::size_t equals = line.find('=');
      if (!line.starts_with(prefix) || equals == std::string::npos) continue;
      std::string value = line.substr(equals + 1);
      if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"'))
        value = value.substr(1, value.size() - 2);
      // The name is the text between "export " and the first '='.
      setenv(line.substr(prefix.size(), equals - prefix.size()).c_str(), value.c_str(), 1);
    }
  }

  // The pipewire daemon's PID: what a test kills or stops.
  pid_t DaemonPid() const {
    // If the pid file is missing or unreadable, the result stays 0.
    std::ifstream file(directory_ + "/pid");
    pid_t pid = 0;
    file >> pid;
    return pid;
  }

  std::string ScratchPath(const std::string& name) const {
    const std::filesystem::path scratch = std::filesystem::path(directory_) / "scratch";
    // create_directories does nothing when the directory is already there, so every call may make
    // it.
    std::filesystem::create_directories(scratch);
    return (scratch / name).string();
  }

  // Runs a client tool (pw-cli, pactl) as a client of this server only.
  std::string Client(const std::string& command) const {
    // Sources the server's env file in the shell first, so the tool connects to this server;
    // stderr joins the returned text so a failed command's message can appear in an assertion's
    // output.
    return OutputOf(". " + Quoted(directory_ + "/env") + " && " + command + " 2>&1");
  }

 private:
  std::string directory_;
};

// A server in a directory of the test's own, stopped with it.
class OwnServer : public PipeWireServer {
 public:
  // The directory is named by the test and by this process's id, so servers of different tests and
  // of concurrent runs do not share one.
  explicit OwnServer(const std::string& name)
      : PipeWireServer((std::filesystem::temp_directory_path() /
                        ("veskar-pipewire-test-" + name + "-" + std::to_string(getpid())))
                           .string()) {
    // Clears whatever a run before left under the same name, before the script starts the server
    // there.
    std::filesystem::remove_all(Directory());
    // A false result makes PipeWireOwnServerTest skip rather than fail.
    started_ = RunCommand(Command("start " + Quoted(Directory()) + " pipewire"));
  }
  ~OwnServer() {
    // Stops the server before removing its directory; the error_code form of remove_all keeps a
    // failed removal from throwing out of the destructor.
    RunCommand(Command("stop " + Quoted(Directory())));
    std::error_code ignored;
    std::filesystem::remove_all(Directory(), ignored);
  }
  // A copy would stop the same server and remove the same directory a second time.
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  bool Started() const { return started_; }

 private:
  bool started_ = false;
};

// A noise fixture of `frames` in the server's scratch directory.
Noise MakeNoise(const PipeWireServer& server, const std::string& name, std::uint64_t frames) {
  return output_play::MakeNoise(server.ScratchPath(name), {.frames = frames});
}

// The fade-out the channel writes after an interruption: the frames from
// `first` on, under a raised cosine.
std::vector<std::int16_t> FadeOut(const Noise& noise, std::uint64_t first) {
  // Copies the kFadeFrames frames from `first`, so the noise must hold at least first +
  // kFadeFrames frames.
  std::vector<std::int16_t> fade(noise.From(first).begin(),
                                 noise.From(first).begin() + kFadeFrames * kChannels);
  audio::ApplyFadeOut(fade, 0, kFadeFrames);
  return fade;
}

// Open() passes an empty node name, and Open(kSink) names the script's null sink.
std::unique_ptr<Output> Open(const std::string& node = "") {
  return audio::output::OpenPipeWireOutput(node, kIdentity);
}

// Compares the whole what() text of any std::exception; ADD_FAILURE records a missing exception
// and lets the test go on.
template <typename Function>
void ExpectThrowsExactly(Function function, const std::string& message) {
  try {
    function();
    ADD_FAILURE() << "no exception; expected \"" << message << "\"";
  } catch (const std::exception& error) {
    EXPECT_EQ(error.what(), message);
  }
}

class PipeWireOutputTest : public ::testing::Test {
 protected:
  // Takes the shared server's environment so every Open in the test connects to that server.
  void SetUp() override {
    if (!shared_.Answers()) GTEST_SKIP() << "the shared PipeWire server does not answer";
    shared_.UseEnvironment();
  }

  PipeWireServer shared_{VESKAR_PIPEWIRE_SERVER_DIR};
};

struct ExactCase {
  const char* name;
  std::uint64_t frames;
};

// Lengths around the sizes that matter: a quantum (256), the ring (16384).
constexpr ExactCase kExactCases[] = {
    {"shorter than one quantum", 100},
    {"a second and part of a quantum", 44100 + 204},
    {"three rings and a frame", 3 * 16384 + 1},
};

// The lengths check partial quanta and ring wraps: 100 frames is less than a quantum, 44,304
// frames is 173 quanta and 16 frames, and 49,153 frames is three rings and one frame.
TEST_F(PipeWireOutputTest, PlaysEveryFrameOnceAndNothingElse) {
  for (const ExactCase& exact : kExactCases) {
    SCOPED_TRACE(exact.name);
    const Noise noise = MakeNoise(shared_, "exact.wav", exact.frames);
    Recording recording(shared_.Directory(), shared_.ScratchPath("exact-recording.wav"));
    {
      const std::unique_ptr<Output> output = Open(kSink);
      EXPECT_EQ(WriteAll(*output, noise.samples).written, exact.frames);
      EXPECT_EQ(output->FramesWritten(), exact.frames);
      EXPECT_TRUE(output->Drain(nullptr));
    }
    const segment_check::Finding finding = Heard(noise.path, exact.frames, recording.Stop());
    ASSERT_TRUE(finding.found) << segment_check::ToJson(finding);
    EXPECT_TRUE(segment_check::Exact(finding, 0)) << segment_check::ToJson(finding);
    // Hearing exactly as many frames as were written means nothing was added before or after them.
    EXPECT_EQ(finding.heardFrames, exact.frames);
  }
}

TEST_F(PipeWireOutputTest, PlaysASegmentWrittenAfterADrain) {
  const Noise noise = MakeNoise(shared_, "segments.wav", 3 * 4410);
  const std::unique_ptr<Output> output = Open();
  // The first 4410 frames play and drain before the recording starts, so the recording holds only
  // the second segment, which the check expects to start at frame 4410 and last 8820 frames.
  ASSERT_EQ(WriteAll(*output, noise.From(0).first(4410 * kChannels)).written, 4410U);
  ASSERT_TRUE(output->Drain(nullptr));
  Recording recording(shared_.Directory(), shared_.ScratchPath("segments-recording.wav"));
  ASSERT_EQ(WriteAll(*output, noise.From(4410)).written, 2 * 4410U);
  ASSERT_TRUE(output->Drain(nullptr));
  // FramesWritten counts across both segments: 4410 + 8820 = 13,230.
  EXPECT_EQ(output->FramesWritten(), 3 * 4410U);
  segment_check::Expectation expectation;
  expectation.file = noise.path;
  expectation.startFrame = 4410;
  expectation.frames = 2 * 4410;
  expectation.recording = recording.Stop();
  const segment_check::Finding finding = segment_check::Check(expectation);
  // Prints the finding so its figures appear in the test log even when the test passes.
  std::printf("%s\n", segment_check::ToJson(finding).c_str());
  EXPECT_TRUE(segment_check::Exact(finding, 0));
}

// The bounds leave room for a loaded machine; bench/ measures the real
// figures (a few ms).
TEST_F(PipeWireOutputTest, DrainWaitsForTheSoundAndNotMuchLonger) {
  const Noise noise = MakeNoise(shared_, "drain.wav", 44100);
  const Clock::time_point opened = Clock::now();
  std::unique_ptr<Output> output = Open();
  ASSERT_EQ(WriteAll(*output, noise.samples).written, 44100U);
  const Clock::time_point written = Clock::now();
  ASSERT_TRUE(output->Drain(nullptr));
  const Clock::time_point drained = Clock::now();
  // No frame is heard before it is written, and the last is a second of
  // sound after the first.
  EXPECT_GE(drained - opened, 1s);
  // Once Write returns, the ring and the graph hold at most BufferFrames.
  const auto buffered = std::chrono::duration<double>(static_cast<double>(output->BufferFrames()) /
                                                      audio::kOutputRate);
  EXPECT_LT(drained - written, buffered + 300ms) << Milliseconds(drained - written) << " ms";
  const Clock::time_point destroying = Clock::now();
  output.reset();
  // Destroying an output that has drained must not wait on the server.
  EXPECT_LT(Clock::now() - destroying, 200ms);
}

TEST_F(PipeWireOutputTest, AnInterruptionTakesBackTheRingAndFadesFromWhereTheSoundIs) {
  const Noise noise = MakeNoise(shared_, "interrupted.wav", 3 * 44100);
  Recording recording(shared_.Directory(), shared_.ScratchPath("interrupted-recording.wav"));
  std::uint64_t kept = 0;
  std::uint64_t written = 0;
  {
    const std::unique_ptr<Output> output = Open();
    Interruption interruption;
    Clock::time_point raised;
    // Raises the interruption 700 ms into a play of three seconds, while WriteAll is still
    // writing.
    std::thread raiser([&] {
      std::this_thread::sleep_for(700ms);
      raised = Clock::now();
      interruption.Raise();
    });
    written = WriteAll(*output, noise.samples, interruption).written;
    const Clock::time_point returned = Clock::now();
    raiser.join();
    ASSERT_LT(written, noise.Frames());
    // WriteAll must notice the interruption within 100 ms and return with part of the noise
    // written.
    EXPECT_LT(returned - raised, 100ms);
    // TakeBack returns how many frames will still sound, and FramesWritten must fall back to that
    // count.
    kept = output->TakeBack();
    EXPECT_EQ(output->FramesWritten(), kept);
    // Only the quantum the graph may take next is kept of the ring.
    EXPECT_LE(kept, written);
    // At least a quarter of the buffer, of the frames written, is taken back rather than left to
    // play.
    EXPECT_GE(written - kept, output->BufferFrames() / 4);
    // The fade starts at the first frame taken back, so it continues the sound from where it
    // stops, and Write must take all of it.
    EXPECT_EQ(output->Write(FadeOut(noise, kept), nullptr), kFadeFrames);
    EXPECT_TRUE(output->Drain(nullptr));
    // The whole stop, from the raise to the end of the drain, must take under 300 ms.
    EXPECT_LT(Clock::now() - raised, 300ms);
  }
  // Every frame up to `kept` exactly, then the fade, then silence.
  const segment_check::Finding finding = Heard(noise.path, kept, recording.Stop());
  std::printf("%s\n", segment_check::ToJson(finding).c_str());
  ASSERT_TRUE(finding.found);
  EXPECT_EQ(finding.startErrorFrames, 0);
  // What is heard is every kept frame and at most the fade after them.
  EXPECT_GE(finding.heardFrames, kept);
  EXPECT_LE(finding.heardFrames, kept + kFadeFrames);
  if (finding.mismatchedFrames > 0) {
    // A mismatch is allowed only from `kept` frames after the first sound on, that is, within the
    // fade.
    EXPECT_GE(finding.firstMismatchFrameInRecording - finding.firstSoundFrameInRecording,
              static_cast<std::int64_t>(kept));
  }
}

// What `command`, a client of `server`, prints once it prints `text`.
std::string PrintedOnceItShows(const PipeWireServer& server, const std::string& command,
                               const std::string& text) {
  // Runs the command until its output contains `text`, through output_play::PrintedOnceItShows,
  // and returns that output.
  return output_play::PrintedOnceItShows([&] { return server.Client(command); }, text);
}

TEST_F(PipeWireOutputTest, MixersShowTheStreamAndItsMediaName) {
  const Noise noise = MakeNoise(shared_, "identity.wav", 44100);
  const std::unique_ptr<Output> output = Open();
  // A first write of 4096 frames puts the stream in the graph so the mixers can list it.
  ASSERT_EQ(output->Write(noise.From(0).first(4096 * kChannels), nullptr), 4096U);
  const std::string pulse =
      PrintedOnceItShows(shared_, "pactl list sink-inputs", "VeskarAudioPlayer");
  EXPECT_NE(pulse.find("application.name = \"VeskarAudioPlayer\""), std::string::npos) << pulse;
  EXPECT_NE(pulse.find("media.name = \"noise.wav\""), std::string::npos) << pulse;
  // pipewire-pulse gives PulseAudio's name of the role.
  EXPECT_NE(pulse.find("media.role = \"music\""), std::string::npos) << pulse;
  // The new name must reach both PipeWire's own view (pw-dump) and the PulseAudio one (pactl).
  output->SetMediaName("renamed.wav");
  const std::string native =
      PrintedOnceItShows(shared_, "pw-dump", "\"media.name\": \"renamed.wav\"");
  EXPECT_NE(native.find("\"media.name\": \"renamed.wav\""), std::string::npos) << native;
  const std::string renamed = PrintedOnceItShows(shared_, "pactl list sink-inputs", "renamed.wav");
  EXPECT_NE(renamed.find("media.name = \"renamed.wav\""), std::string::npos) << renamed;
  output->Drop();
}

TEST_F(PipeWireOutputTest, AnUnknownSinkIsNamed) {
  // The message names the sink that was asked for.
  ExpectThrowsExactly([] { Open("nowhere"); }, "no sink is called 'nowhere'");
}

// A socket path no server listens on: a stale one, left by a server that
// died, or none at all.
struct AbsentCase {
  const char* name;
  // True makes a socket file that nobody listens on, which MakeDeadSocket creates; false leaves no
  // file at the path.
  bool socketFile;
  const char* message;
};

constexpr AbsentCase kAbsentCases[] = {
    {"no socket", false, "no PipeWire server runs: no socket at PATH"},
    {"a socket nobody listens on", true, "no PipeWire server answers at PATH: Connection refused"},
};

// Replaces the first occurrence only; `what` must occur, since with npos std::string::replace
// throws std::out_of_range.
std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  text.replace(text.find(what), what.size(), with);
  return text;
}

TEST(PipeWireOutputAbsentTest, NoServerMeansServerAbsent) {
  for (const AbsentCase& absent : kAbsentCases) {
    SCOPED_TRACE(absent.name);
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("veskar-no-pipewire-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const std::string socket = (directory / "pipewire-0").string();
    if (absent.socketFile) MakeDeadSocket(socket);
    // PIPEWIRE_REMOTE sends the connection to the prepared path in a fresh directory of this
    // process.
    setenv("PIPEWIRE_REMOTE", socket.c_str(), 1);
    const std::string message = Replaced(absent.message, "PATH", socket);
    // Open is tried twice: once for the exception's type and once for its exact message.
    EXPECT_THROW(Open(), ServerAbsent);
    ExpectThrowsExactly([] { Open(); }, message);
    // Listing the devices must report the absent server with the same type.
    EXPECT_THROW(audio::output::ListPipeWireDevices(), ServerAbsent);
    // Each case removes the directory, so the next case starts with no socket at the path.
    std::filesystem::remove_all(directory);
  }
}

class PipeWireOwnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a server of its own, named after the test, so it can kill or stop the daemon
    // without touching the shared server.
    server_ = std::make_unique<OwnServer>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (!server_->Started()) GTEST_SKIP() << "no PipeWire server of the test's own starts";
    server_->UseEnvironment();
  }
  // The server stops at the end of each test, not at the end of the suite.
  void TearDown() override { server_.reset(); }

  // Plays `seconds` of noise until it ends or fails; the failure, if any.
  std::future<std::exception_ptr> PlayInBackground(Output& output, const Noise& noise) {
    // Captures by reference: the output and the noise must outlive the future, whose destructor
    // waits for the task.
    return std::async(std::launch::async, [&output, &noise]() -> std::exception_ptr {
      try {
        WriteAll(output, noise.samples);
        output.Drain(nullptr);
        return nullptr;
      } catch (...) {
        // The failure is returned rather than thrown, so the test can wait with a timeout and then
        // look at it.
        return std::current_exception();
      }
    });
  }

  std::unique_ptr<OwnServer> server_;
};

TEST_F(PipeWireOwnServerTest, ListsTheSinksTheDefaultFirst) {
  // Adds a second null sink with object.linger, so it stays after pw-cli exits; its output appears
  // if setting the default then fails.
  const std::string created = server_->Client(
      "pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = second "
      "node.description = \"Second sink\" media.class = Audio/Sink audio.position = [ FL FR ] "
      "audio.rate = 44100 object.linger = true }'");
  ASSERT_TRUE(RunCommand(". " + Quoted(server_->Directory() + "/env") +
                         " && pactl set-default-sink second"))
      << created;
  std::vector<DeviceEntry> devices;
  // Asks again every 50 ms for up to 3 s until "second" comes first, since the new default may not
  // show in the list at once.
  for (const Clock::time_point until = Clock::now() + 3s; Clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    devices = audio::output::ListPipeWireDevices();
    if (!devices.empty() && devices.front().value == "pipewire:second") break;
  }
  // The two sinks of this server, each named as "pipewire:" and its node name, with the default
  // first.
  ASSERT_EQ(devices.size(), 2U);
  EXPECT_EQ(devices[0].value, "pipewire:second");
  EXPECT_EQ(devices[0].description, "Second sink");
  EXPECT_EQ(devices[1].value, std::string("pipewire:") + kSink);
  EXPECT_FALSE(devices[1].description.empty());
}

TEST_F(PipeWireOwnServerTest, AServerKilledDuringPlayEndsItAtOnce) {
  const Noise noise = MakeNoise(*server_, "killed.wav", 10 * 44100);
  const std::unique_ptr<Output> output = Open();
  std::future<std::exception_ptr> playing = PlayInBackground(*output, noise);
  std::this_thread::sleep_for(500ms);
  const Clock::time_point killed = Clock::now();
  // SIGKILL closes the server's end of the connection while ten seconds of noise are playing.
  ASSERT_EQ(kill(server_->DaemonPid(), SIGKILL), 0);
  ASSERT_EQ(playing.wait_for(2s), std::future_status::ready);
  // The background play must end within 500 ms of the kill, with the exact closed-connection
  // message.
  EXPECT_LT(Clock::now() - killed, 500ms);
  const std::exception_ptr failure = playing.get();
  ASSERT_TRUE(failure);
  ExpectThrowsExactly([&] { std::rethrow_exception(failure); },
                      "the PipeWire server closed the connection");
}

TEST_F(PipeWireOwnServerTest, AHungServerStallsTheOutputAndDoesNotHoldItsEnd) {
  const Noise noise = MakeNoise(*server_, "hung.wav", 10 * 44100);
  std::unique_ptr<Output> output = Open();
  std::future<std::exception_ptr> playing = PlayInBackground(*output, noise);
  std::this_thread::sleep_for(500ms);
  const pid_t daemon = server_->DaemonPid();
  // SIGSTOP freezes the daemon but leaves its socket open, so only the output's stall timeout can
  // end the play.
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  const Clock::time_point stopped = Clock::now();
  const bool ended = playing.wait_for(4s) == std::future_status::ready;
  const Clock::time_point destroying = Clock::now();
  // The output is destroyed only if the background play has ended, since that play still uses it
  // otherwise.
  if (ended) output.reset();
  const Clock::duration destroy = Clock::now() - destroying;
  // The daemon resumes before any assertion can end the test, so the server can be stopped in
  // TearDown.
  kill(daemon, SIGCONT);
  ASSERT_TRUE(ended) << "still playing 4 s after the server stopped";
  // The stall timeout after the last cycle that took frames, not before.
  EXPECT_GT(destroying - stopped, audio::output::kClockStallTimeout - 100ms);
  EXPECT_LT(destroying - stopped, audio::output::kClockStallTimeout + 700ms);
  // Destroying the output must not wait on the stopped server.
  EXPECT_LT(destroy, 200ms) << Milliseconds(destroy) << " ms";
  const std::exception_ptr failure = playing.get();
  ASSERT_TRUE(failure);
  // A stopped server is reported as a stall, not as a closed connection.
  EXPECT_THROW(std::rethrow_exception(failure), OutputStalled);
}

}  // namespace
