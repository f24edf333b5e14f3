// SPDX-License-Identifier: GPL-2.0-or-later
// Standard input and output as the serve mode uses them, each pointed at a
// pipe for the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/application.h"
#include "framework/input_watch.h"
#include "framework/standard_output.h"
#include "framework/timer.h"
#include "tests/framework/run_guard.h"

namespace framework {
namespace {

/// Points descriptor `target` at one end of a new pipe until destroyed;
/// the other end is the test's.
class Redirected {
 public:
  /// `readEnd`: whether `target` becomes the pipe's read end.
  Redirected(int target, bool readEnd) : target_(target), saved_(::dup(target)) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int given = readEnd ? ends[0] : ends[1];
    other_ = readEnd ? ends[1] : ends[0];
    ::dup2(given, target_);
    ::close(given);
  }
  ~Redirected() {
    CloseOther();
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  Redirected(const Redirected&) = delete;
  Redirected& operator=(const Redirected&) = delete;

  int Other() const { return other_; }
  void CloseOther() {
    if (other_ >= 0) ::close(other_);
    other_ = -1;
  }

 private:
  int target_;
  int saved_;
  int other_ = -1;
};

void WriteAll(int descriptor, std::string_view text) {
  ASSERT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string ReadAvailable(int descriptor) {
  std::string text(4096, '\0');
  const ssize_t count = ::read(descriptor, text.data(), text.size());
  text.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return text;
}

// What a caller writes arrives whole and in order, however it is cut, and
// the end comes once, after it; all on the loop's thread.
TEST(InputWatchTest, HandsTheLoopEveryByteThenTheEndOnce) {
  Redirected input(STDIN_FILENO, true);
  Application application;
  std::string read;
  int ends = 0;
  std::vector<std::thread::id> threads;
  InputWatch watch(
      application,
      [&](std::span<const char> bytes) {
        threads.push_back(std::this_thread::get_id());
        read.append(bytes.data(), bytes.size());
      },
      [&] {
        threads.push_back(std::this_thread::get_id());
        ++ends;
        application.Terminate();
      });
  const std::string large(200 * 1024, 'x');
  std::thread writer([&] {
    WriteAll(input.Other(), "first\n");
    WriteAll(input.Other(), large);
    WriteAll(input.Other(), "last, without a newline");
    input.CloseOther();
  });
  RunGuarded(application);
  writer.join();
  EXPECT_EQ(read, "first\n" + large + "last, without a newline");
  EXPECT_EQ(ends, 1);
  for (const std::thread::id thread : threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

// Stopped from its own handler, the watch calls neither handler again,
// though more comes and the input then ends.
TEST(InputWatchTest, StopFromAHandlerEndsTheCalls) {
  Redirected input(STDIN_FILENO, true);
  Application application;
  int reads = 0;
  int ends = 0;
  std::optional<InputWatch> watch;
  watch.emplace(
      application,
      [&](std::span<const char>) {
        ++reads;
        watch->Stop();
        WriteAll(input.Other(), "more");
        input.CloseOther();
      },
      [&] { ++ends; });
  Timer end(application);
  end.SetInterval(50);
  end.SetOnTimer([&](Timer&) { application.Terminate(); });
  end.SetEnabled(true);
  WriteAll(input.Other(), "one");
  RunGuarded(application);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(ends, 0);
}

// A reader that has gone fails the write, and every later one, without the
// signal that would end the process; the signal's default is back after.
TEST(StandardOutputTest, AClosedReaderFailsTheWriteQuietly) {
  std::fflush(stdout);
  {
    Redirected output(STDOUT_FILENO, false);
    StandardOutput events;
    EXPECT_TRUE(events.Write("{\"event\":\"ready\"}\n"));
    EXPECT_EQ(ReadAvailable(output.Other()), "{\"event\":\"ready\"}\n");
    output.CloseOther();
    EXPECT_FALSE(events.Write("{\"event\":\"started\"}\n"));
    EXPECT_FALSE(events.Write("x"));
  }
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace framework
