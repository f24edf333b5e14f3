// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/segment_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/output/alsa/alsa_output.h"
#include "counting_decoder.h"
#include "fake_output.h"
#include "fake_stream.h"

namespace {

using namespace std::chrono_literals;
using Kind = audio::QueueReport::Kind;

audio::SourceOpener CountingFrom(std::uint64_t length, std::uint64_t first) {
  return [length, first] {
    auto source = std::make_unique<audio::Source>(std::make_unique<CountingDecoder>(length));
    source->Seek(first);
    return source;
  };
}

std::unique_ptr<audio::Source> CountingSource(std::uint64_t length,
                                              std::optional<std::uint64_t> stopsAt = {}) {
  return std::make_unique<audio::Source>(std::make_unique<CountingDecoder>(length, stopsAt));
}

std::string FailureText(const audio::SegmentQueue& queue) {
  try {
    if (const std::exception_ptr failure = queue.Failure()) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

// Takes reports until the queue has none left to give (up to 5 s).
std::vector<audio::QueueReport> ReportsUntilIdle(audio::SegmentQueue& queue) {
  std::vector<audio::QueueReport> reports;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& report : queue.TakeReports()) reports.push_back(std::move(report));
    if (!queue.Busy()) break;
    std::this_thread::sleep_for(1ms);
  }
  return reports;
}

// The output gets the segments one after the other, each exactly, and each
// is reported started, then ended with its frames, in the order queued; a
// source that cannot be opened is reported in its place and the next plays.
TEST(SegmentQueueTest, PlaysSegmentsBackToBackAndReportsEachInOrder) {
  auto output = std::make_shared<FakeOutput>();
  output->unheardFrames = 300;
  audio::SegmentQueue queue(output, nullptr);
  queue.Enqueue({1, CountingFrom(20000, 1000), nullptr, 5000});
  // Opened already, as the caller does for the first few.
  queue.Enqueue({2, nullptr, CountingFrom(20000, 7)(), 1234});
  queue.Enqueue({3, []() -> std::unique_ptr<audio::Source> { throw std::runtime_error("gone"); },
                 nullptr, 100});
  // To the end of the source.
  queue.Enqueue({4, CountingFrom(3000, 2500), nullptr, std::nullopt});
  const std::vector<audio::QueueReport> expected = {
      {Kind::kStarted, 1, 0, {}},  {Kind::kEnded, 1, 5000, {}},   {Kind::kStarted, 2, 0, {}},
      {Kind::kEnded, 2, 1234, {}}, {Kind::kFailed, 3, 0, "gone"}, {Kind::kStarted, 4, 0, {}},
      {Kind::kEnded, 4, 500, {}},
  };
  EXPECT_EQ(ReportsUntilIdle(queue), expected);

  std::vector<std::int16_t> wanted;
  for (const auto& [first, count] : {std::pair{1000, 5000}, {7, 1234}, {2500, 500}}) {
    for (int frame = first; frame < first + count; ++frame) {
      const std::int16_t code = CodeOf(static_cast<std::uint64_t>(frame));
      wanted.push_back(code);
      wanted.push_back(static_cast<std::int16_t>(-code));
    }
  }
  EXPECT_EQ(output->Samples(), wanted);
  EXPECT_FALSE(queue.Failure());
}

// Stop fades out from the first frame the output can take back, reports
// the cut segment with what was heard of it and the queued one with 0; the
// output stays open, and a segment queued afterwards plays in full.
TEST(SegmentQueueTest, StopFadesOutDropsTheQueueAndPlaysOnAfterwards) {
  auto output = std::make_shared<FakeOutput>();
  output->fullAfterFrames = 3000;
  output->unheardFrames = 1000;
  audio::SegmentQueue queue(output, nullptr);
  queue.Enqueue({1, CountingFrom(20000, 0), nullptr, 10000});
  queue.Enqueue({2, CountingFrom(20000, 0), nullptr, 10000});
  for (int waited = 0; output->FramesWritten() < 3000 && waited < 500; ++waited)
    std::this_thread::sleep_for(1ms);
  queue.Stop(1s);
  const std::vector<audio::QueueReport> stopped = {
      {Kind::kStarted, 1, 0, {}},
      {Kind::kStopped, 1, 2000 + audio::kFadeFrames, {}},
      {Kind::kStopped, 2, 0, {}},
  };
  EXPECT_EQ(ReportsUntilIdle(queue), stopped);
  const std::vector<std::int16_t> faded = output->Samples();
  ASSERT_EQ(faded.size(), 2 * (2000 + audio::kFadeFrames));
  EXPECT_EQ(faded[2 * 1999], CodeOf(1999));
  EXPECT_EQ(faded.back(), 0);

  output->fullAfterFrames.reset();
  queue.Enqueue({3, CountingFrom(20000, 0), nullptr, 700});
  const std::vector<audio::QueueReport> after = {{Kind::kStarted, 3, 0, {}},
                                                 {Kind::kEnded, 3, 700, {}}};
  EXPECT_EQ(ReportsUntilIdle(queue), after);
  EXPECT_EQ(output->Samples().size(), faded.size() + 2 * 700);
}

// Checks that `samples` are frames [first, first + kept) of a counting
// source, then a fade of the frames that follow them down to silence.
void ExpectFramesThenFade(const std::vector<std::int16_t>& samples, std::uint64_t first,
                          std::size_t kept) {
  ASSERT_EQ(samples.size() / 2, kept + audio::kFadeFrames);
  for (std::size_t frame = 0; frame < kept; ++frame)
    ASSERT_EQ(samples[2 * frame], CodeOf(first + frame));
  double previousGain = 1.0;
  for (std::size_t frame = kept; frame < samples.size() / 2; ++frame) {
    const double gain = samples[2 * frame] / static_cast<double>(CodeOf(first + frame));
    ASSERT_LE(gain, previousGain + 1e-3) << "frame " << frame;
    previousGain = gain;
  }
  EXPECT_GT(samples[2 * kept], CodeOf(first + kept) * 0.99);
  EXPECT_EQ(samples[samples.size() - 2], 0);
}

struct TakeBack {
  const char* name;
  std::uint64_t length;
  std::size_t fullAfterFrames;
  std::size_t unheardFrames;
};

void PrintTo(const TakeBack& takeBack, std::ostream* stream) { *stream << takeBack.name; }

class SegmentQueueTakeBackTest : public ::testing::TestWithParam<TakeBack> {};

// An output that takes back what it has not played yet: the fade starts at
// the first frame taken back, made of the frames that were there, and not
// one frame follows it.
TEST_P(SegmentQueueTakeBackTest, TheFadeStartsWhereTheOutputTookFramesBack) {
  const TakeBack& takeBack = GetParam();
  auto output = std::make_shared<FakeOutput>();
  output->fullAfterFrames = takeBack.fullAfterFrames;
  output->unheardFrames = takeBack.unheardFrames;
  audio::SegmentQueue queue(output, nullptr);
  queue.Enqueue({1, CountingFrom(takeBack.length, 1'000), nullptr, std::nullopt});
  queue.Finish();
  for (int waited = 0; output->FramesWritten() < takeBack.fullAfterFrames && waited < 500;
       ++waited) {
    std::this_thread::sleep_for(10ms);
  }

  queue.Stop(1s);
  EXPECT_TRUE(queue.WaitUntilEnded());
  EXPECT_FALSE(queue.Failure());

  ExpectFramesThenFade(output->Samples(), 1'000, takeBack.fullAfterFrames - takeBack.unheardFrames);
}

INSTANTIATE_TEST_SUITE_P(Outputs, SegmentQueueTakeBackTest,
                         ::testing::Values(TakeBack{"while_writing", 20'000, 5'000, 3'000},
                                           TakeBack{"while_draining", 4'000, 3'000, 1'000},
                                           TakeBack{"nothing_taken_back", 20'000, 5'000, 0}),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

// A device that fails ends the queue's thread: what it holds is dropped, and
// the failure names the device.
TEST(SegmentQueueTest, ADeviceLostDuringPlayEndsTheQueueAndSaysSo) {
  auto stream = std::make_shared<FakeStream>();
  stream->writeResults = {441, 441, -EIO};
  std::atomic<int> changes = 0;
  audio::SegmentQueue queue(std::make_shared<audio::output::AlsaOutput>(stream),
                            [&] { ++changes; });
  queue.Enqueue({1, nullptr, CountingSource(10'000), 10'000});
  queue.Finish();
  EXPECT_TRUE(queue.WaitUntilEnded());
  EXPECT_TRUE(queue.Ended());
  EXPECT_FALSE(queue.Stalled());
  EXPECT_EQ(FailureText(queue), "audio device 'alsa:fake' lost: Input/output error");
  EXPECT_EQ(stream->Frames(), 882U);
  EXPECT_EQ(stream->Drops(), 1);
  EXPECT_GE(changes, 1);
}

// The owner may let the queue go from the report of its end, on the queue's
// own thread (as the one-shot player does when its main thread has already
// dropped its reference): the queue ends there instead of waiting for itself.
TEST(SegmentQueueTest, TheLastOwnerMayDestroyTheQueueFromTheReportOfItsEnd) {
  std::mutex mutex;
  std::shared_ptr<audio::SegmentQueue> queue;
  std::promise<void> destroyed;
  const auto onChange = [&] {
    std::shared_ptr<audio::SegmentQueue> last;
    {
      const std::lock_guard lock(mutex);
      if (!queue || !queue->Ended()) return;
      last = std::move(queue);
    }
    last.reset();
    destroyed.set_value();
  };
  {
    const std::lock_guard lock(mutex);
    queue = std::make_shared<audio::SegmentQueue>(std::make_shared<FakeOutput>(), onChange);
    queue->Enqueue({1, nullptr, CountingSource(1'000), 1'000});
    queue->Finish();
  }
  EXPECT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
}

/// An output that stalls on the first write that finds it full, and counts
/// every call that comes after.
class StallingOutput final : public audio::output::Output {
 public:
  const std::string& Name() const override { return name_; }
  std::size_t BufferFrames() const override { return 4410; }
  std::size_t BlockFrames() const override { return 441; }
  std::size_t Write(std::span<const std::int16_t> samples,
                    const audio::output::Interruption*) override {
    Called();
    if (written_ + samples.size() / 2 > 2000) {
      stalled_ = true;
      throw audio::output::OutputStalled();
    }
    written_ += samples.size() / 2;
    return samples.size() / 2;
  }
  bool Drain(const audio::output::Interruption*) override { return Called(), true; }
  std::uint64_t FramesWritten() const override { return written_; }
  std::uint64_t FramesHeard() override { return Called(), 0; }
  std::uint64_t TakeBack() override { return Called(), written_; }
  void Drop() noexcept override { Called(); }
  void Pause() override { Called(); }
  void SetMediaName(const std::string&) override { Called(); }

  /// Calls after the stall.
  int LateCalls() const { return lateCalls_; }

 private:
  void Called() {
    if (stalled_) ++lateCalls_;
  }
  const std::string name_ = "stalling";
  std::atomic<std::uint64_t> written_ = 0;
  std::atomic<bool> stalled_ = false;
  std::atomic<int> lateCalls_ = 0;
};

// While the last frames play out, only the drain can tell when they were
// heard: the queue lets it run instead of interrupting it to ask the output
// again and again (each time a drain sent anew and a round trip to the
// server). The segment's start, heard before, is reported at once.
TEST(SegmentQueueTest, TheDrainOfTheLastFramesRunsUninterrupted) {
  auto output = std::make_shared<FakeOutput>();
  output->drainTakes = 200ms;
  audio::SegmentQueue queue(output, nullptr);
  queue.Enqueue({1, nullptr, CountingSource(2'000), 2'000});
  queue.Finish();
  const std::vector<audio::QueueReport> expected = {{Kind::kStarted, 1, 0, {}},
                                                    {Kind::kEnded, 1, 2'000, {}}};
  EXPECT_EQ(ReportsUntilIdle(queue), expected);
  EXPECT_TRUE(queue.WaitUntilEnded());
  // A tick armed by the first write may still end the first drain.
  EXPECT_LE(output->Drains(), 2);
}

// A stall is no ordinary failure: the output may block any further call for
// ever, so nothing calls it again, not even to drop what it holds.
TEST(SegmentQueueTest, AnOutputThatStalledIsCalledNoMore) {
  auto output = std::make_shared<StallingOutput>();
  {
    audio::SegmentQueue queue(output, nullptr);
    queue.Enqueue({1, nullptr, CountingSource(10'000), 10'000});
    queue.Enqueue({2, nullptr, CountingSource(10'000), 10'000});
    queue.Finish();
    EXPECT_TRUE(queue.WaitUntilEnded());
    EXPECT_TRUE(queue.Stalled());
    EXPECT_EQ(FailureText(queue), "audio device 'stalling' lost: it stopped playing");
    queue.Stop(1s);
    queue.Enqueue({3, nullptr, CountingSource(10'000), 10'000});
  }
  EXPECT_EQ(output->LateCalls(), 0);
}

// A device that takes nothing more, and never says so: the wait for the end
// gives it up once nothing has moved for the frames still to write, the
// buffer and a margin, well before the device's own wait would end.
TEST(SegmentQueueTest, WaitUntilEndedGivesUpOnADeviceThatTakesNothingMore) {
  auto stream = std::make_shared<FakeStream>();
  stream->fullAfterFrames = 2'000;
  audio::SegmentQueue queue(std::make_shared<audio::output::AlsaOutput>(stream), nullptr);
  queue.Enqueue({1, nullptr, CountingSource(3'000), 3'000});
  queue.Finish();
  ASSERT_TRUE(stream->WaitForFrames(2'000));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.WaitUntilEnded());
  EXPECT_TRUE(queue.Abandoned());
  // The 1,000 frames left and the buffer take 63 ms; then a margin of 2 s,
  // once more when the writer's last block counted as progress (a slow,
  // sanitized build): still well before the device's 10-s wait would end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms);
}

// Decoding that stops before the segment's end: the frames before are
// played and heard to the last, and the end is reported with them and with
// what stopped the decoding; the next segment plays as usual.
TEST(SegmentQueueTest, DecodingThatStopsEarlyEndsTheSegmentWhereItStopped) {
  auto output = std::make_shared<FakeOutput>();
  output->unheardFrames = 300;
  audio::SegmentQueue queue(output, nullptr);
  queue.Enqueue({1, nullptr, CountingSource(20'000, 1'500), 10'000});
  queue.Enqueue({2, CountingFrom(20'000, 0), nullptr, 100});
  queue.Finish();
  const std::vector<audio::QueueReport> expected = {
      {Kind::kStarted, 1, 0, {}},
      {Kind::kEnded, 1, 1'500, "'counting' stops decoding at 0.034 s: it stops"},
      {Kind::kStarted, 2, 0, {}},
      {Kind::kEnded, 2, 100, {}},
  };
  EXPECT_EQ(ReportsUntilIdle(queue), expected);
  EXPECT_TRUE(queue.WaitUntilEnded());
  EXPECT_FALSE(queue.Failure());
  const std::vector<std::int16_t> samples = output->Samples();
  ASSERT_EQ(samples.size(), 2U * 1'600);
  EXPECT_EQ(samples[2 * 1'499], CodeOf(1'499));
  EXPECT_EQ(samples[2 * 1'500], CodeOf(0));
}

}  // namespace

struct PauseCase {
  const char* name;
  /// The frames of each segment, all of a counting source from its frame 0.
  std::vector<std::uint64_t> lengths;
  std::size_t fullAfterFrames;
  std::size_t unheardFrames;
  std::uint64_t backFrames;
  /// Frames heard of the first segment by the end of the pause's fade.
  std::uint64_t pausedAt;
  /// The frame the resume goes on from.
  std::uint64_t resumedAt;
};

void PrintTo(const PauseCase& pause, std::ostream* stream) { *stream << pause.name; }

class SegmentQueuePauseTest : public ::testing::TestWithParam<PauseCase> {};

// A pause fades out as a stop does and keeps the segment and the queue; the
// resume goes on from the first frame not heard (or as far back as asked),
// fading in, and every frame after the fade-in, the segment's and those of
// the ones behind it, is heard exactly once, as if never paused.
TEST_P(SegmentQueuePauseTest, ResumeGoesOnFromTheFirstFrameNotHeard) {
  const PauseCase& pause = GetParam();
  auto output = std::make_shared<FakeOutput>();
  output->fullAfterFrames = pause.fullAfterFrames;
  output->unheardFrames = pause.unheardFrames;
  audio::SegmentQueue queue(output, nullptr);
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < pause.lengths.size(); ++index) {
    queue.Enqueue({index + 1, CountingFrom(20'000, 0), nullptr, pause.lengths[index]});
    total += pause.lengths[index];
  }
  for (int waited = 0;
       output->FramesWritten() < std::min<std::uint64_t>(pause.fullAfterFrames, total) &&
       waited < 500;
       ++waited) {
    std::this_thread::sleep_for(1ms);
  }
  const audio::QueuePosition paused{1, pause.pausedAt};
  EXPECT_EQ(queue.Pause(1s), paused);
  EXPECT_TRUE(queue.Paused());
  EXPECT_EQ(queue.Position(), paused);
  const std::vector<audio::QueueReport> started = {{Kind::kStarted, 1, 0, {}}};
  EXPECT_EQ(queue.TakeReports(), started);
  const std::size_t before = output->Samples().size() / 2;
  EXPECT_EQ(before, std::min<std::uint64_t>(pause.fullAfterFrames, total) - pause.unheardFrames +
                        audio::kFadeFrames);

  output->fullAfterFrames.reset();
  const audio::QueuePosition resumed{1, pause.resumedAt};
  EXPECT_EQ(queue.Resume(pause.backFrames), resumed);
  EXPECT_FALSE(queue.Paused());
  std::vector<audio::QueueReport> ended = {{Kind::kEnded, 1, pause.lengths[0], {}}};
  std::vector<std::int16_t> wanted;
  for (std::uint64_t frame = pause.resumedAt; frame < pause.lengths[0]; ++frame)
    wanted.push_back(CodeOf(frame));
  for (std::size_t index = 1; index < pause.lengths.size(); ++index) {
    ended.push_back({Kind::kStarted, index + 1, 0, {}});
    ended.push_back({Kind::kEnded, index + 1, pause.lengths[index], {}});
    for (std::uint64_t frame = 0; frame < pause.lengths[index]; ++frame)
      wanted.push_back(CodeOf(frame));
  }
  EXPECT_EQ(ReportsUntilIdle(queue), ended);
  EXPECT_EQ(queue.Position(), std::nullopt);

  const std::vector<std::int16_t> samples = output->Samples();
  ASSERT_EQ(samples.size() / 2, before + wanted.size());
  for (std::size_t frame = 0; frame < wanted.size(); ++frame) {
    const std::int16_t left = samples[2 * (before + frame)];
    if (frame >= audio::kFadeFrames) {
      ASSERT_EQ(left, wanted[frame]) << "frame " << frame << " after the pause";
    } else {
      ASSERT_LE(std::abs(left), std::abs(wanted[frame])) << "frame " << frame;
    }
  }
  EXPECT_EQ(samples[2 * before], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SegmentQueuePauseTest,
    ::testing::Values(PauseCase{"while_writing", {10'000, 700}, 3'000, 1'000, 0, 2'220, 2'220},
                      PauseCase{"nothing_taken_back", {10'000}, 3'000, 0, 0, 3'220, 3'220},
                      PauseCase{"back", {10'000, 700}, 3'000, 1'000, 1'000, 2'220, 1'220},
                      PauseCase{"back_past_the_start", {10'000}, 3'000, 1'000, 100'000, 2'220, 0},
                      PauseCase{"while_draining", {2'000}, 3'000, 1'000, 0, 1'220, 1'220},
                      // Only the frames of the fade are heard, and they count.
                      PauseCase{"nothing_heard_yet", {5'000}, 3'000, 3'000, 0, 220, 220},
                      // The fade lands in the first segment; the second, written in part
                      // and taken back, plays again from its first frame.
                      PauseCase{"into_the_next", {1'000, 5'000}, 3'000, 2'500, 0, 720, 720}),
    [](const auto& parameter) { return std::string(parameter.param.name); });

// What pause, resume and stop do in each state: a pause with nothing to
// play pauses nothing, a second pause and a resume when not paused are
// refused, a segment queued while paused waits, and a stop while paused
// ends the paused segment with the frames heard and drops the rest.
TEST(SegmentQueueTest, PauseResumeAndStopInEachState) {
  auto output = std::make_shared<FakeOutput>();
  audio::SegmentQueue queue(output, nullptr);
  EXPECT_EQ(queue.Pause(1s), std::nullopt);
  EXPECT_FALSE(queue.Paused());
  EXPECT_EQ(queue.Resume(), std::nullopt);
  EXPECT_EQ(queue.Position(), std::nullopt);

  output->fullAfterFrames = 3'000;
  output->unheardFrames = 1'000;
  queue.Enqueue({1, CountingFrom(20'000, 0), nullptr, 10'000});
  for (int waited = 0; output->FramesWritten() < 3'000 && waited < 500; ++waited)
    std::this_thread::sleep_for(1ms);
  const audio::QueuePosition paused{1, 2'000 + audio::kFadeFrames};
  EXPECT_EQ(queue.Pause(1s), paused);
  EXPECT_EQ(queue.Pause(1s), std::nullopt);
  EXPECT_TRUE(queue.Paused());
  // Drained: the output holds nothing it could take back.
  output->unheardFrames = 0;
  queue.Enqueue({2, CountingFrom(20'000, 0), nullptr, 700});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(output->FramesWritten(), 2'000 + audio::kFadeFrames);
  const std::vector<audio::QueueReport> started = {{Kind::kStarted, 1, 0, {}}};
  EXPECT_EQ(queue.TakeReports(), started);
  // Nothing to report until the resume: the caller need not ask.
  EXPECT_FALSE(queue.ReportsPending());

  queue.Stop(1s);
  EXPECT_FALSE(queue.Paused());
  const std::vector<audio::QueueReport> stopped = {
      {Kind::kStopped, 1, 2'000 + audio::kFadeFrames, {}},
      {Kind::kStopped, 2, 0, {}},
  };
  EXPECT_EQ(ReportsUntilIdle(queue), stopped);
  EXPECT_EQ(queue.Resume(), std::nullopt);
  EXPECT_EQ(output->FramesWritten(), 2'000 + audio::kFadeFrames);
}

// Each segment's media name goes to the output from the queue's thread when
// its first frame is written; a segment without one leaves the name as it
// was, and the same name is not given twice.
TEST(SegmentQueueTest, EachSegmentNamesItsMediaWhenItStartsBeingWritten) {
  auto output = std::make_shared<FakeOutput>();
  audio::SegmentQueue queue(output, nullptr);
  queue.Enqueue({1, CountingFrom(20'000, 0), nullptr, 1'000, "first.mp3"});
  queue.Enqueue({2, CountingFrom(20'000, 0), nullptr, 500, "second.ogg"});
  queue.Enqueue({3, CountingFrom(20'000, 0), nullptr, 300});
  queue.Enqueue({4, CountingFrom(20'000, 0), nullptr, 200, "second.ogg"});
  queue.Enqueue({5, CountingFrom(20'000, 0), nullptr, 100, "first.mp3"});
  queue.Finish();
  EXPECT_TRUE(queue.WaitUntilEnded());
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"first.mp3", 0}, {"second.ogg", 1'000}, {"first.mp3", 2'000}};
  EXPECT_EQ(output->MediaNames(), expected);
}

/// An output whose server goes away once `failAfter` frames are written:
/// every later write fails. The last `unheard` frames written were never
/// heard.
class VanishingOutput final : public audio::output::Output {
 public:
  VanishingOutput(std::uint64_t failAfter, std::uint64_t unheard)
      : failAfter_(failAfter), unheard_(unheard) {}
  const std::string& Name() const override { return name_; }
  std::size_t BufferFrames() const override { return 4410; }
  std::size_t BlockFrames() const override { return 441; }
  /// Lets the writes go on: until then the first one waits, as a server
  /// that has not asked for frames yet does.
  void Open() { open_ = true; }
  std::size_t Write(std::span<const std::int16_t> samples,
                    const audio::output::Interruption*) override {
    while (!open_) std::this_thread::sleep_for(1ms);
    if (written_ >= failAfter_) throw std::runtime_error("the server closed the connection");
    const std::uint64_t frames = std::min<std::uint64_t>(samples.size() / 2, failAfter_ - written_);
    written_ += frames;
    return static_cast<std::size_t>(frames);
  }
  bool Drain(const audio::output::Interruption*) override { return true; }
  std::uint64_t FramesWritten() const override { return written_; }
  std::uint64_t FramesHeard() override { return written_ - std::min(unheard_, written_.load()); }
  std::uint64_t TakeBack() override { return written_; }
  void Drop() noexcept override {}
  void SetMediaName(const std::string&) override {}

 private:
  const std::string name_ = "vanishing";
  const std::uint64_t failAfter_;
  const std::uint64_t unheard_;
  std::atomic<std::uint64_t> written_ = 0;
  std::atomic<bool> open_ = false;
};

struct Loss {
  const char* name;
  /// Of the 3,000 frames written before the loss.
  std::uint64_t unheard;
  std::vector<audio::QueueReport> reports;
  std::vector<std::uint64_t> unheardTokens;
};

void PrintTo(const Loss& loss, std::ostream* stream) { *stream << loss.name; }

class SegmentQueueLossTest : public ::testing::TestWithParam<Loss> {};

// The output lost after 3,000 frames, three segments of 2,000 queued: each
// segment heard in part is reported stopped with the frames heard; those of
// which nothing was heard come back in order and play in full, from their
// first frame, on a queue over another output.
TEST_P(SegmentQueueLossTest, WhatWasNotHeardComesBackForAnotherOutput) {
  const Loss& loss = GetParam();
  auto vanishing = std::make_shared<VanishingOutput>(3'000, loss.unheard);
  audio::SegmentQueue queue(vanishing, nullptr);
  queue.Enqueue({1, CountingFrom(20'000, 0), nullptr, 2'000});
  queue.Enqueue({2, CountingFrom(20'000, 5'000), nullptr, 2'000});
  queue.Enqueue({3, CountingFrom(20'000, 9'000), nullptr, 2'000});
  // All three are queued before the server goes away.
  vanishing->Open();
  for (int waited = 0; !queue.Ended() && waited < 500; ++waited) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(FailureText(queue), "audio device 'vanishing' lost: the server closed the connection");

  audio::QueueRemains remains = queue.TakeUnheard();
  EXPECT_EQ(remains.reports, loss.reports);
  EXPECT_FALSE(queue.Busy());
  std::vector<std::uint64_t> tokens;
  auto output = std::make_shared<FakeOutput>();
  audio::SegmentQueue next(output, nullptr);
  for (audio::QueuedSegment& segment : remains.segments) {
    tokens.push_back(segment.token);
    EXPECT_FALSE(segment.source);
    next.Enqueue(std::move(segment));
  }
  EXPECT_EQ(tokens, loss.unheardTokens);
  ReportsUntilIdle(next);
  std::vector<std::int16_t> wanted;
  for (const std::uint64_t token : tokens) {
    const std::uint64_t first = token == 2 ? 5'000 : 9'000;
    for (std::uint64_t frame = first; frame < first + 2'000; ++frame) {
      wanted.push_back(CodeOf(frame));
      wanted.push_back(static_cast<std::int16_t>(-CodeOf(frame)));
    }
  }
  EXPECT_EQ(output->Samples(), wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, SegmentQueueLossTest,
    ::testing::Values(Loss{"second_heard_in_part",
                           500,
                           {{Kind::kStarted, 1, 0, {}},
                            {Kind::kEnded, 1, 2'000, {}},
                            {Kind::kStarted, 2, 0, {}},
                            {Kind::kStopped, 2, 500, {}}},
                           {3}},
                      Loss{"second_not_heard",
                           1'000,
                           {{Kind::kStarted, 1, 0, {}}, {Kind::kEnded, 1, 2'000, {}}},
                           {2, 3}},
                      Loss{"first_heard_in_part",
                           2'500,
                           {{Kind::kStarted, 1, 0, {}}, {Kind::kStopped, 1, 500, {}}},
                           {2, 3}}),
    [](const auto& parameter) { return std::string(parameter.param.name); });

// While the thread plays, nothing is taken.
TEST(SegmentQueueTest, NothingIsTakenFromAQueueThatPlays) {
  auto output = std::make_shared<FakeOutput>();
  output->fullAfterFrames = 1'000;
  audio::SegmentQueue queue(output, nullptr);
  queue.Enqueue({1, CountingFrom(20'000, 0), nullptr, 10'000});
  const audio::QueueRemains remains = queue.TakeUnheard();
  EXPECT_TRUE(remains.reports.empty());
  EXPECT_TRUE(remains.segments.empty());
  EXPECT_TRUE(queue.Busy());
}
