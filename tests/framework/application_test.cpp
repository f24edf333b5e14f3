// SPDX-License-Identifier: GPL-2.0-or-later
#include "framework/application.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/timer.h"
#include "tests/framework/run_guard.h"

namespace framework {
namespace {

using std::chrono::milliseconds;

// How long a test watches a loop that should have nothing more to do.
constexpr milliseconds kQuietTime(20);

// Counts only the calling thread's CPU time, so work done by other threads does not enter the
// measurement.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec time{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

class ApplicationTest : public testing::Test {
 protected:
  /// A timer that, `interval` after the loop starts, logs "timer" and ends it.
  void EndAfter(milliseconds interval) {
    // The interval is taken in milliseconds and narrowed to 32 bits.
    endTimer_.SetInterval(static_cast<std::uint32_t>(interval.count()));
    // Logs before terminating, so the log shows whether the timer was what ended the loop.
    endTimer_.SetOnTimer([this](Timer&) {
      log.push_back("timer");
      application.Terminate();
    });
    endTimer_.SetEnabled(true);
  }

  Application application;
  std::vector<std::string> log;

 private:
  // Declared after `application`, so it is built after it and destroyed before it.
  Timer endTimer_{application};
};

using Log = std::vector<std::string>;

// Trace: a and b run, idle (log size 3) posts c, c runs, idle (size 5) arms the timer, and the
// timer ends the loop.
TEST_F(ApplicationTest, IdleFiresOnceEachTimeTheQueueHasEmptied) {
  application.Post([this] { log.push_back("a"); });
  application.Post([this] { log.push_back("b"); });
  application.OnIdle = [this](Application& sender, bool& done) {
    EXPECT_EQ(&sender, &application);
    // Every idle call is expected to get `done` already set to true.
    EXPECT_TRUE(done);
    log.push_back("idle");
    if (log.size() == 3) {
      application.Post([this] { log.push_back("c"); });
    }
    // Armed only once the queue has emptied twice, so a slow machine cannot
    // end the loop early; until it fires, no idle call may follow.
    if (log.size() == 5) EndAfter(kQuietTime);
  };
  RunGuarded(application);
  EXPECT_EQ(log, (Log{"a", "b", "idle", "c", "idle", "timer"}));
}

// Clearing `done` brings idle back without waiting: calls 1 and 2, the message posted by call 2,
// calls 3 and 4, then the timer armed by call 4.
TEST_F(ApplicationTest, IdleThatClearsDoneIsCalledAgainWithoutSleeping) {
  int calls = 0;
  application.OnIdle = [&](Application&, bool& done) {
    log.push_back("idle");
    if (++calls == 2) {
      application.Post([this] { log.push_back("message"); });
    }
    done = calls >= 4;
    if (done) EndAfter(kQuietTime);
  };
  RunGuarded(application);
  EXPECT_EQ(log, (Log{"idle", "idle", "message", "idle", "idle", "timer"}));
}

// The loop waits 300 ms for its timer; using under 100 ms of this thread's CPU shows it sleeps
// rather than spins.
TEST_F(ApplicationTest, SleepsWithoutUsingTheProcessor) {
  EndAfter(milliseconds(300));
  const auto before = ThreadCpuTime();
  RunGuarded(application);
  EXPECT_LT(ThreadCpuTime() - before, milliseconds(100));
}

// The message is posted only after the loop has gone idle, so it has to wake a sleeping loop, and
// it must run on the thread that called RunGuarded.
TEST_F(ApplicationTest, PostFromAnotherThreadWakesTheLoopAndRunsOnIt) {
  int idleCalls = 0;
  std::promise<void> idled;
  application.OnIdle = [&](Application&, bool&) {
    if (++idleCalls == 1) idled.set_value();
  };
  std::thread::id ranOn;
  std::thread poster([&] {
    idled.get_future().wait();  // the loop has nothing left to do: it goes to sleep
    application.Post([&] {
      ranOn = std::this_thread::get_id();
      application.Terminate();
    });
  });
  RunGuarded(application);
  poster.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(idleCalls, 1);  // before the message; the end request follows it at once
}

// A watched descriptor wakes the sleeping loop whenever it has something to
// read, its handler runs on the loop's thread, and its end is seen too.
TEST_F(ApplicationTest, AWatchedDescriptorWakesTheLoopUntilUnwatched) {
  // ends[0] is read by the loop, ends[1] is written by the writer thread.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::promise<void> idled;
  bool first = true;
  application.OnIdle = [&](Application&, bool&) {
    if (std::exchange(first, false)) idled.set_value();
  };
  std::string read;
  // Reads up to 4 bytes per wake, so the ten bytes take 4, 4 and 2; the end of the pipe, or an
  // error, unwatches the descriptor, logs the text and ends the loop.
  application.Watch(ends[0], [&] {
    char bytes[4];
    const ssize_t count = ::read(ends[0], bytes, sizeof bytes);
    if (count <= 0) {
      application.Unwatch(ends[0]);
      log.push_back(read);
      application.Terminate();
      return;
    }
    read.append(bytes, static_cast<std::size_t>(count));
  });
  // Writes only after the first idle, so the data must wake a sleeping loop.
  std::thread writer([&] {
    idled.get_future().wait();
    ASSERT_EQ(::write(ends[1], "ten bytes!", 10), 10);
    ::close(ends[1]);
  });
  RunGuarded(application);
  writer.join();
  ::close(ends[0]);
  EXPECT_EQ(log, Log{"ten bytes!"});
}

// Terminate inside b still lets c run, as it was queued before; the message posted after the end,
// the idle handler and the zero-interval timer never run.
TEST_F(ApplicationTest, EndRequestRunsTheMessagesBeforeItOnly) {
  application.OnIdle = [this](Application&, bool&) { log.push_back("idle"); };
  application.Post([this] { log.push_back("a"); });
  application.Post([this] {
    log.push_back("b");
    application.Terminate();
    EXPECT_TRUE(application.Terminated());
    application.Post([this] { log.push_back("posted after the end"); });
  });
  application.Post([this] { log.push_back("c"); });
  EndAfter(milliseconds(0));
  RunGuarded(application);
  EXPECT_EQ(log, (Log{"a", "b", "c"}));
}

// After the first idle the loop sleeps; Terminate from another thread must wake and end it with no
// further idle call.
TEST_F(ApplicationTest, EndRequestFromAnotherThreadEndsTheSleepingLoop) {
  std::promise<void> idled;
  application.OnIdle = [&](Application&, bool&) {
    log.push_back("idle");
    if (log.size() == 1) idled.set_value();
  };
  std::thread requester([&] {
    idled.get_future().wait();  // the loop has nothing left to do: it goes to sleep
    application.Terminate();
  });
  RunGuarded(application);
  requester.join();
  EXPECT_EQ(log, (Log{"idle"}));
}

// Terminate before the run: no idle call and no timer, although the timer is due at once.
TEST_F(ApplicationTest, EndRequestBeforeRunMakesItReturnAtOnce) {
  application.OnIdle = [this](Application&, bool&) { log.push_back("idle"); };
  EndAfter(milliseconds(0));
  application.Terminate();
  RunGuarded(application, milliseconds(2000));
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(application.Terminated());
}

// Exceptions escaping the loop's handlers.

enum class Thrower { kIdleHandler, kTimerHandler, kMessage };

struct EscapeCase {
  std::string_view name;
  Thrower thrower;
  bool standard;  // a std::exception, or some other type
  std::string_view line;
};

// The expected stderr line is the Title, ": ", what() and a period; a non-standard exception gives
// "unknown error".
constexpr EscapeCase kEscapeCases[] = {
    {"idle handler", Thrower::kIdleHandler, true,
     "Test Player: 'x1' is not a valid integer value.\n"},
    {"timer handler", Thrower::kTimerHandler, true,
     "Test Player: 'x1' is not a valid integer value.\n"},
    {"message", Thrower::kMessage, true, "Test Player: 'x1' is not a valid integer value.\n"},
    {"non-standard", Thrower::kMessage, false, "Test Player: unknown error.\n"},
};

void Throw(bool standard) {
  if (standard) {
    throw std::invalid_argument("'x1' is not a valid integer value");
  }
  // An int, to cover exceptions not derived from std::exception.
  throw 42;
}

// A fresh Application per case, so one case's failure does not carry into the next.
TEST(ApplicationErrors, AnEscapingExceptionIsReportedAndEndsTheLoop) {
  for (const auto& escape : kEscapeCases) {
    SCOPED_TRACE(escape.name);
    Application application;
    application.Title = "Test Player";
    Timer timer(application);
    // Ten milliseconds, but enabled only in the timer case.
    timer.SetInterval(10);
    int idleCalls = 0;
    application.OnIdle = [&](Application&, bool&) {
      ++idleCalls;
      if (escape.thrower == Thrower::kIdleHandler) {
        Throw(escape.standard);
      }
    };
    if (escape.thrower == Thrower::kTimerHandler) {
      timer.SetOnTimer([&](Timer&) { Throw(escape.standard); });
      timer.SetEnabled(true);
    }
    if (escape.thrower == Thrower::kMessage) {
      application.Post([&] { Throw(escape.standard); });
    }
    testing::internal::CaptureStderr();
    RunGuarded(application);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), escape.line);
    EXPECT_TRUE(application.Failed());
    EXPECT_TRUE(application.Terminated());
    // A throwing message runs before any idle call and ends the loop at once; in the other cases
    // one idle call comes first.
    EXPECT_EQ(idleCalls, escape.thrower == Thrower::kMessage ? 0 : 1);
  }
}

// The second message was queued before the failure ended the loop, yet only the first exception
// reaches stderr.
TEST(ApplicationErrors, OnlyTheFirstExceptionIsReported) {
  Application application;
  application.Title = "Test Player";
  application.Post([] { throw std::runtime_error("first"); });
  application.Post([] { throw std::runtime_error("second"); });  // queued before the end
  testing::internal::CaptureStderr();
  RunGuarded(application);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Test Player: first.\n");
  EXPECT_TRUE(application.Failed());
}

// The handler takes the first exception instead of stderr; the int thrown by the second message is
// neither handled nor reported.
TEST(ApplicationErrors, AnExceptionHandlerTakesTheFirstExceptionInPlaceOfTheReport) {
  Application application;
  application.Title = "Test Player";
  std::vector<std::string> handled;
  application.OnException = [&](Application& sender, const std::exception& error) {
    EXPECT_EQ(&sender, &application);
    EXPECT_TRUE(dynamic_cast<const std::out_of_range*>(&error));
    handled.emplace_back(error.what());
  };
  application.Post([] { throw std::out_of_range("first"); });
  application.Post([] { throw 42; });
  testing::internal::CaptureStderr();
  RunGuarded(application);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(handled, (std::vector<std::string>{"first"}));
}

// A failure of what an end request (a signal) cut short is no news: kept,
// not reported.
TEST(ApplicationErrors, AnExceptionAfterTheEndRequestIsKeptUnreported) {
  Application application;
  application.Title = "Test Player";
  application.Post([&] {
    application.Terminate();
    throw std::runtime_error("cut short");
  });
  testing::internal::CaptureStderr();
  RunGuarded(application);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(application.Failed());
}

// Forms.

struct TestForm : Form {
  // Sets OnCreate in the constructor; the test expects CreateForm to have called it by the time it
  // returns.
  TestForm(Application& owner, std::string_view request, bool fails)
      : application(owner), text(request), failing(fails) {
    OnCreate = [this](Form& sender) { FormCreate(sender); };
  }

  void FormCreate(Form& sender) {
    EXPECT_EQ(&sender, this);
    created = true;
    if (failing) {
      throw std::invalid_argument("'" + text + "' is not a valid integer value");
    }
    // A successful create ends the loop at its first idle call, so RunGuarded returns.
    application.OnIdle = [this](Application&, bool&) { application.Terminate(); };
  }

  Application& application;
  std::string text;
  bool failing;
  bool created = false;
};

// CreateForm passes the application first and the remaining arguments after it, as
// form->application and form->text show.
TEST(ApplicationForms, CreateFormBuildsTheFormAndCallsItsCreateHandler) {
  Application application;
  const auto form = application.CreateForm<TestForm>("2000", false);
  EXPECT_EQ(&form->application, &application);
  EXPECT_EQ(form->text, "2000");
  EXPECT_TRUE(form->created);
  EXPECT_FALSE(application.Terminated());
  RunGuarded(application);
  EXPECT_FALSE(application.Failed());
}

// The failure is reported inside CreateForm itself, before any run; the run that follows finds the
// application already terminated.
TEST(ApplicationForms, AFailingCreateHandlerIsReportedAndEndsTheApplicationBeforeRun) {
  Application application;
  application.Title = "Test Player";
  testing::internal::CaptureStderr();
  const auto form = application.CreateForm<TestForm>("1x", true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Test Player: '1x' is not a valid integer value.\n");
  EXPECT_TRUE(form->created);
  EXPECT_TRUE(application.Failed());
  EXPECT_TRUE(application.Terminated());
  RunGuarded(application, milliseconds(2000));
}

}  // namespace
}  // namespace framework
