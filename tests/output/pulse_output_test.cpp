// SPDX-License-Identifier: GPL-2.0-or-later
// The Pulse output against real servers: PulseAudio, and PipeWire's pulse
// server, each with a null sink whose monitor is recorded and checked to the
// frame. Faults (a server killed or hung) use a server of their own.

#include "audio/output/pulse/pulse_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/library/fade.h"
#include "audio/output/open_output.h"
#include "audio/output/pulse/server_socket.h"
#include "output_play.h"
#include "segment_check.h"
#include "sound_server_script.h"

namespace {

using namespace std::chrono_literals;
using audio::output::Interruption;
using audio::output::Output;
using audio::output::OutputStalled;
using audio::output::ServerAbsent;
using audio::output::StreamIdentity;
using output_play::Heard;
using output_play::MakeDeadSocket;
using output_play::Noise;
using output_play::Played;
using output_play::PrintedOnceItShows;
using output_play::WriteAll;
using sound_server_script::Command;
using sound_server_script::Milliseconds;
using sound_server_script::OutputOf;
using sound_server_script::Quoted;
using sound_server_script::Recording;
using sound_server_script::RunCommand;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRate = audio::kOutputRate;
constexpr unsigned kChannels = audio::kOutputChannels;

const StreamIdentity kIdentity{"VeskarAudioPlayer", "noise.wav", "Music"};

/// A kind of server that speaks the pulse protocol, as scripts/sound-server
/// starts it.
struct ServerKind {
  const char* kind;
  /// The server the test run shares (the CTest fixture's).
  const char* sharedDirectory;
  /// The PID file, in the server's directory, of the process that serves
  /// the pulse protocol: what the fault tests kill or stop.
  const char* protocolPidFile;
  const char* sinkDescription;
};

void PrintTo(const ServerKind& kind, std::ostream* stream) { *stream << kind.kind; }

constexpr ServerKind kKinds[] = {
    {"pulse", VESKAR_PULSE_SERVER_DIR, "pid", "Null Output"},
    {"pipewire", VESKAR_PIPEWIRE_SERVER_DIR, "pipewire-pulse.pid", "Veskar test sink"},
};

std::uint64_t Frames(Clock::duration duration) {
  return static_cast<std::uint64_t>(std::chrono::duration<double>(duration).count() * kRate);
}

/// Sets an environment variable for its lifetime; unset when `value` is null.
class Variable {
 public:
  Variable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Variable() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// A directory of its own under the system's temporary one, removed with it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veskar-pulse-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
  }
  // Kept when the test failed, for its recordings.
  ~ScratchDirectory() {
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "kept %s\n", path_.c_str());
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

/// Makes this process a client of the server in `directory` only, as its
/// env file says.
class ClientOf {
 public:
  explicit ClientOf(const std::string& directory)
      : server_("PULSE_SERVER", ("unix:" + directory + "/native").c_str()),
        configuration_("PULSE_CLIENTCONFIG", (directory + "/client.conf").c_str()) {}

 private:
  Variable server_;
  Variable configuration_;
};

/// `seconds` of noise from the generator's seed `seed`.
Noise MakeNoise(const std::string& path, double seconds, std::uint32_t seed) {
  return output_play::MakeNoise(
      path, {.frames = static_cast<std::uint64_t>(seconds * kRate), .seed = seed});
}

void WriteWav(const std::string& path, const std::vector<std::int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = static_cast<int>(kChannels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / kChannels));
  sf_close(file);
}

std::vector<std::int16_t> ReadWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw std::runtime_error("cannot read " + path);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames) * kChannels);
  sf_readf_short(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

/// The recording cut `frames` after its first sound, as two WAV files: a
/// sound of `frames` and what followed.
std::vector<std::string> SplitAfter(const std::string& recording, std::uint64_t frames,
                                    const ScratchDirectory& scratch) {
  const std::vector<std::int16_t> samples = ReadWav(recording);
  std::size_t first = 0;
  while (first < samples.size() && samples[first] == 0) ++first;
  const std::size_t cut =
      std::min(samples.size(), first / kChannels * kChannels + frames * kChannels);
  const std::string before = scratch.File("first.wav");
  const std::string after = scratch.File("second.wav");
  WriteWav(before, {samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cut)});
  WriteWav(after, {samples.begin() + static_cast<std::ptrdiff_t>(cut), samples.end()});
  return {before, after};
}

/// Expects `recording` to hold `file`'s first `frames` twice, each exactly,
/// one after the other.
void ExpectTwiceHeardExactly(const std::string& recording, const std::string& file,
                             std::uint64_t frames, const ScratchDirectory& scratch) {
  for (const std::string& part : SplitAfter(recording, frames, scratch)) {
    const segment_check::Finding finding = Heard(file, frames, part);
    EXPECT_TRUE(segment_check::Exact(finding, 0)) << part << ": " << segment_check::ToJson(finding);
  }
}

// --- The server the test run shares -----------------------------------------

class PulseSharedServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    directory_ = GetParam().sharedDirectory;
    if (!RunCommand(Command("status " + Quoted(directory_)) + " >/dev/null 2>&1")) {
      GTEST_SKIP() << "the " << GetParam().kind << " server of the test run does not answer";
    }
    client_.emplace(directory_);
  }

  std::string directory_;
  std::optional<ClientOf> client_;
  ScratchDirectory scratch_;
};

INSTANTIATE_TEST_SUITE_P(Servers, PulseSharedServerTest, ::testing::ValuesIn(kKinds));

TEST_P(PulseSharedServerTest, PlaysEveryFrameOnceAndDrainsOnceHeard) {
  const Noise noise = MakeNoise(scratch_.File("noise.wav"), 1.0, 3);
  Recording recording(directory_, scratch_.File("recording.wav"));
  std::unique_ptr<Output> output = audio::output::OpenPulseOutput("", kIdentity);
  const Interruption interruption;
  const Played played = WriteAll(*output, noise.samples, interruption);
  ASSERT_TRUE(output->Drain(&interruption));
  const Clock::time_point drained = Clock::now();
  EXPECT_EQ(output->FramesWritten(), noise.Frames());
  output.reset();
  const Clock::duration destroying = Clock::now() - drained;
  recording.Stop();

  const segment_check::Finding finding = Heard(noise.path, noise.Frames(), recording.Path());
  EXPECT_TRUE(segment_check::Exact(finding, 0)) << segment_check::ToJson(finding);
  // The sound cannot end before a second after the first write; a drain that
  // waits a buffer too long, or a server's timing too coarse, ends far later.
  const Clock::duration sounding = drained - played.firstWrite;
  EXPECT_GE(sounding, 1s - 5ms);
  EXPECT_LE(sounding, 1s + 300ms) << Milliseconds(sounding) << " ms";
  EXPECT_LE(destroying, 200ms) << Milliseconds(destroying) << " ms";
}

TEST_P(PulseSharedServerTest, TakesBackWhatIsNotHeardAndGoesOnWithTheFade) {
  const Noise noise = MakeNoise(scratch_.File("noise.wav"), 2.0, 5);
  Recording recording(directory_, scratch_.File("recording.wav"));
  std::unique_ptr<Output> output = audio::output::OpenPulseOutput("", kIdentity);
  Interruption interruption;
  Clock::time_point raised;
  std::thread raiser([&] {
    std::this_thread::sleep_for(600ms);
    raised = Clock::now();
    interruption.Raise();
  });
  const Played played = WriteAll(*output, noise.samples, interruption);
  raiser.join();
  ASSERT_TRUE(played.interrupted);
  ASSERT_FALSE(output->Drain(&interruption));
  const std::uint64_t kept = output->TakeBack();
  ASSERT_LE(kept + audio::kFadeFrames, noise.Frames());
  std::vector<std::int16_t> expected(
      noise.samples.begin(),
      noise.samples.begin() + static_cast<std::ptrdiff_t>((kept + audio::kFadeFrames) * kChannels));
  const std::span<std::int16_t> fade = std::span(expected).subspan(kept * kChannels);
  audio::ApplyFadeOut(fade, 0, audio::kFadeFrames);
  EXPECT_EQ(output->Write(fade, nullptr), audio::kFadeFrames);
  EXPECT_TRUE(output->Drain(nullptr));
  output.reset();
  recording.Stop();

  // Far less than the buffer goes on playing: the sink's next block and a
  // margin, after up to an idle sink's 50 ms wait for its first render.
  EXPECT_LT(kept, played.written);
  EXPECT_LE(kept, Frames(raised - played.firstWrite + 100ms));
  WriteWav(scratch_.File("expected.wav"), expected);
  const segment_check::Finding finding =
      Heard(scratch_.File("expected.wav"), kept + audio::kFadeFrames, recording.Path());
  EXPECT_TRUE(segment_check::Exact(finding, 0))
      << segment_check::ToJson(finding) << "; kept " << kept;
}

// pipewire-pulse pads the last quantum of a drain with silence and reads on
// past it, and may leave a drained stream stopped.
TEST_P(PulseSharedServerTest, PlaysEveryFrameAgainAfterADrain) {
  const Noise noise = MakeNoise(scratch_.File("noise.wav"), 0.3, 9);
  Recording recording(directory_, scratch_.File("recording.wav"));
  std::unique_ptr<Output> output = audio::output::OpenPulseOutput("", kIdentity);
  const Interruption interruption;
  for (int segment = 0; segment < 2; ++segment) {
    EXPECT_EQ(WriteAll(*output, noise.samples, interruption).written, noise.Frames());
    EXPECT_TRUE(output->Drain(&interruption));
  }
  EXPECT_EQ(output->FramesWritten(), 2 * noise.Frames());
  output.reset();
  recording.Stop();

  ExpectTwiceHeardExactly(recording.Path(), noise.path, noise.Frames(), scratch_);
}

// A drain on pipewire-pulse returns before the server answers it, and the
// server never answers once the stream is paused: what follows a pause must
// not wait for that answer.
TEST_P(PulseSharedServerTest, PlaysEveryFrameAtOnceAfterADrainAndAPause) {
  const Noise noise = MakeNoise(scratch_.File("noise.wav"), 0.3, 11);
  Recording recording(directory_, scratch_.File("recording.wav"));
  std::unique_ptr<Output> output = audio::output::OpenPulseOutput("", kIdentity);
  const Interruption interruption;
  EXPECT_EQ(WriteAll(*output, noise.samples, interruption).written, noise.Frames());
  EXPECT_TRUE(output->Drain(&interruption));
  output->Pause();
  const Clock::time_point resumed = Clock::now();
  EXPECT_EQ(WriteAll(*output, noise.samples, interruption).written, noise.Frames());
  // The buffer holds the whole sound: writing it waits for nothing.
  EXPECT_LE(Clock::now() - resumed, 300ms) << Milliseconds(Clock::now() - resumed) << " ms";
  EXPECT_TRUE(output->Drain(&interruption));
  output.reset();
  recording.Stop();

  ExpectTwiceHeardExactly(recording.Path(), noise.path, noise.Frames(), scratch_);
}

TEST_P(PulseSharedServerTest, AnUnknownSinkIsNamed) {
  try {
    audio::output::OpenPulseOutput("no-such-sink", kIdentity);
    FAIL() << "opened a sink that does not exist";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "no sink is called 'no-such-sink'");
  }
}

TEST_P(PulseSharedServerTest, ListsTheSinksDefaultFirst) {
  const std::vector<audio::output::DeviceEntry> devices = audio::output::ListPulseDevices();
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.front().value, "pulse:veskar");
  EXPECT_EQ(devices.front().description, GetParam().sinkDescription);
}

TEST_P(PulseSharedServerTest, MixersShowWhoPlaysWhat) {
  std::unique_ptr<Output> output =
      audio::output::OpenPulseOutput("veskar", {"VeskarAudioPlayer", "first.wav", "Music"});
  EXPECT_EQ(output->Name(), "pulse:veskar");
  const std::string listing = "pactl list sink-inputs";
  const std::string inputs = OutputOf(listing);
  EXPECT_NE(inputs.find("application.name = \"VeskarAudioPlayer\""), std::string::npos) << inputs;
  EXPECT_NE(inputs.find("media.name = \"first.wav\""), std::string::npos) << inputs;
  EXPECT_NE(inputs.find("media.role = \"music\""), std::string::npos) << inputs;

  output->SetMediaName("second.wav");
  const std::string renamed =
      PrintedOnceItShows([&] { return OutputOf(listing); }, "media.name = \"second.wav\"");
  EXPECT_NE(renamed.find("media.name = \"second.wav\""), std::string::npos) << renamed;
}

// --- A server of the test's own, for faults ----------------------------------

class PulsePrivateServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    directory_ = scratch_.File("server");
    if (!RunCommand(Command("start " + Quoted(directory_) + " " + GetParam().kind) +
                    " >/dev/null")) {
      GTEST_SKIP() << "cannot start a " << GetParam().kind << " server";
    }
    client_.emplace(directory_);
    std::ifstream pidFile(directory_ + "/" + GetParam().protocolPidFile);
    pidFile >> pid_;
    ASSERT_GT(pid_, 0);
  }

  void TearDown() override {
    if (pid_ > 0) kill(pid_, SIGCONT);
    RunCommand(Command("stop " + Quoted(directory_)) + " >/dev/null 2>&1");
  }

  /// Plays 5 s of noise, sending `signal` to the server 300 ms in; returns
  /// the exception the output threw and how long after the signal.
  std::pair<std::exception_ptr, Clock::duration> PlayThrough(int signal,
                                                             std::unique_ptr<Output>& output) {
    const Noise noise = MakeNoise(scratch_.File("noise.wav"), 5.0, 11);
    output = audio::output::OpenPulseOutput("", kIdentity);
    std::promise<Clock::time_point> sent;
    std::thread signaller([&] {
      std::this_thread::sleep_for(300ms);
      kill(pid_, signal);
      sent.set_value(Clock::now());
    });
    std::exception_ptr failure;
    try {
      const Interruption interruption;
      WriteAll(*output, noise.samples, interruption);
      output->Drain(&interruption);
    } catch (...) {
      failure = std::current_exception();
    }
    const Clock::time_point thrown = Clock::now();
    signaller.join();
    return {failure, thrown - sent.get_future().get()};
  }

  ScratchDirectory scratch_;
  std::string directory_;
  std::optional<ClientOf> client_;
  pid_t pid_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Servers, PulsePrivateServerTest, ::testing::ValuesIn(kKinds));

TEST_P(PulsePrivateServerTest, AServerKilledDuringPlayEndsItAtOnce) {
  std::unique_ptr<Output> output;
  const auto [failure, after] = PlayThrough(SIGKILL, output);
  ASSERT_TRUE(failure) << "played on without a server";
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "the PulseAudio server closed the connection");
  }
  EXPECT_LE(after, 300ms) << Milliseconds(after) << " ms";
  pid_ = 0;
}

TEST_P(PulsePrivateServerTest, AHungServerStallsTheOutputAndTheOpen) {
  std::unique_ptr<Output> output;
  const auto [failure, after] = PlayThrough(SIGSTOP, output);
  ASSERT_TRUE(failure) << "played on with a hung server";
  EXPECT_THROW(std::rethrow_exception(failure), OutputStalled);
  // A second after the last progress, which may come a few milliseconds
  // before the server stops.
  EXPECT_GE(after, 800ms) << Milliseconds(after) << " ms";
  EXPECT_LE(after, 2500ms) << Milliseconds(after) << " ms";
  const Clock::time_point destroying = Clock::now();
  output.reset();
  EXPECT_LE(Clock::now() - destroying, 200ms);

  const Clock::time_point opening = Clock::now();
  try {
    audio::output::OpenPulseOutput("", kIdentity);
    FAIL() << "opened an output on a hung server";
  } catch (const ServerAbsent& error) {
    EXPECT_STREQ(error.what(), "the PulseAudio server does not answer");
  }
  EXPECT_LE(Clock::now() - opening, 2500ms);
}

// --- No server -----------------------------------------------------------------

TEST(PulseNoServerTest, AMissingSocketIsNoServer) {
  const ScratchDirectory scratch;
  const Variable server("PULSE_SERVER", ("unix:" + scratch.File("native")).c_str());
  for (const auto& call : {+[] { audio::output::OpenPulseOutput("", kIdentity); },
                           +[] { audio::output::ListPulseDevices(); }}) {
    try {
      call();
      ADD_FAILURE() << "found a server without a socket";
    } catch (const ServerAbsent& error) {
      EXPECT_STREQ(error.what(), "no PulseAudio server is running");
    }
  }
}

// A session whose output was lost on PulseAudio opens it again only where
// a server answers: while none does, the automatic choice says so rather
// than settle for ALSA's "default", which opens whatever answers.
TEST(PulseNoServerTest, AnOutputLostIsOpenedAgainOnlyWhereAServerAnswers) {
  const ScratchDirectory scratch;
  const Variable server("PULSE_SERVER", ("unix:" + scratch.File("native")).c_str());
  const Variable pipewire("PIPEWIRE_REMOTE", scratch.File("pipewire-0").c_str());
  for (const char* lost : {"pulse", "pipewire", "pulse:veskar"}) {
    try {
      audio::output::ReopenOutput({}, lost, kIdentity);
      ADD_FAILURE() << "opened an output after '" << lost << "' without a server";
    } catch (const ServerAbsent& error) {
      EXPECT_STREQ(error.what(), "no sound server answers");
    }
  }
}

TEST(PulseNoServerTest, ASocketNobodyListensOnIsNoServer) {
  const ScratchDirectory scratch;
  const std::string path = scratch.File("native");
  MakeDeadSocket(path);
  const Variable server("PULSE_SERVER", ("unix:" + path).c_str());
  try {
    audio::output::OpenPulseOutput("", kIdentity);
    FAIL() << "found a server nobody listens for";
  } catch (const ServerAbsent& error) {
    EXPECT_STREQ(error.what(), "no PulseAudio server answers: Connection refused");
  }
}

struct ServerList {
  const char* variable;
  std::optional<std::vector<std::string>> sockets;
};

TEST(PulseServerSocketTest, LocalSocketsOfAServerList) {
  const ServerList lists[] = {
      {"unix:/run/user/1000/pulse/native", std::vector<std::string>{"/run/user/1000/pulse/native"}},
      {"/tmp/a /tmp/b", std::vector<std::string>{"/tmp/a", "/tmp/b"}},
      {"{4a5b}unix:/tmp/a", std::vector<std::string>{"/tmp/a"}},
      {"unix:/tmp/a tcp:localhost:4713", std::nullopt},
      {"otherhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const ServerList& list : lists) {
    EXPECT_EQ(audio::output::pulse::SocketsOfServerList(list.variable), list.sockets)
        << list.variable;
  }
}

TEST(PulseServerSocketTest, DefaultSocketsAreLookedForUnlessConfigurationNamesAServer) {
  const ScratchDirectory scratch;
  const std::string configuration = scratch.File("client.conf");
  const Variable server("PULSE_SERVER", nullptr);
  const Variable display("DISPLAY", nullptr);
  const Variable runtime("PULSE_RUNTIME_PATH", nullptr);
  const Variable user("XDG_RUNTIME_DIR", scratch.Path().c_str());
  const Variable client("PULSE_CLIENTCONFIG", configuration.c_str());
  std::ofstream(configuration) << "autospawn = no\n; default-server = unix:/elsewhere\n";
  EXPECT_EQ(audio::output::pulse::NoServerSocket(),
            !std::filesystem::exists("/var/run/pulse/native"));
  std::ofstream(configuration) << "default-server = unix:/elsewhere\n";
  EXPECT_FALSE(audio::output::pulse::NoServerSocket());
}

}  // namespace
