// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/segment_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "counting_decoder.h"
#include "fake_output.h"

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

}  // namespace
