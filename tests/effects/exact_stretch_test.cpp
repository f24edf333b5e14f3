// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/tempo/exact_stretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/effects/tempo/sound_touch_stretcher.h"
#include "audio/format/frames.h"
#include "audio/format/output_format.h"

namespace audio {
namespace {

// Marks the stretcher's start-delay frames; any 999 in the output means the delay was not skipped.
constexpr float kDelayValue = 999.0F;

// Input frame i is (i + 1, -(i + 1)), so that every output frame tells
// which input frame it came from.
float ValueOf(std::uint64_t frame) { return static_cast<float>(frame + 1); }

// Output frame j is input frame floor(j × tempo); `delay` frames of
// kDelayValue come first; the last `heldBack` input frames give nothing
// until more come or the flush, which then loses the last `lost` of them.
class FakeStretcher final : public Stretcher {
 public:
  // `flushed` is set once Flush is called, so a test can tell whether the tail needed a flush.
  FakeStretcher(double tempo, std::size_t delay, std::size_t heldBack, std::size_t lost,
                bool* flushed)
      : tempo_(tempo), delay_(delay), heldBack_(heldBack), lost_(lost), flushed_(flushed) {}

  std::size_t StartDelay() const override { return delay_; }
  // Appends interleaved samples; input frame n starts at index n × kOutputChannels.
  void Put(std::span<const float> samples) override {
    input_.insert(input_.end(), samples.begin(), samples.end());
  }
  // Fills at most samples.size() / kOutputChannels frames while Ready: first delay_ frames of
  // kDelayValue, then input frame floor(j × tempo); at tempo 0.5, outputs 0, 1, 2, 3 come from
  // inputs 0, 0, 1, 1.
  std::size_t Receive(std::span<float> samples) override {
    std::size_t given = 0;
    while (given < samples.size() / kOutputChannels && Ready()) {
      const float value = produced_ < delay_ ? kDelayValue : InputFor(produced_ - delay_);
      samples[given * kOutputChannels] = value;
      samples[given * kOutputChannels + 1] = -value;
      ++produced_;
      ++given;
    }
    return given;
  }
  // From now on only the last lost_ input frames stay held back, so with lost_ of 0 everything
  // received comes out.
  void Flush() override {
    *flushed_ = true;
    heldBack_ = lost_;
  }

 private:
  std::size_t Frames() const { return input_.size() / kOutputChannels; }
  std::size_t Source(std::size_t output) const {
    return static_cast<std::size_t>(std::floor(static_cast<double>(output) * tempo_));
  }
  // Reads the left sample only; the right is its negation.
  float InputFor(std::size_t output) const { return input_[Source(output) * kOutputChannels]; }
  // Output j waits until floor(j × tempo) + heldBack_ < received frames; with heldBack_ 3,000 and
  // tempo 1/1.5, output 0 needs 3,001 input frames.
  bool Ready() const {
    if (produced_ < delay_) return true;
    const std::size_t output = produced_ - delay_;
    return Source(output) + heldBack_ < Frames();
  }

  double tempo_;
  std::size_t delay_;
  std::size_t heldBack_;
  std::size_t lost_;
  bool* flushed_;
  std::vector<float> input_;
  std::size_t produced_ = 0;
};

// `frames` input frames, of which `available` are there (the input may end
// sooner than announced).
FrameReader CountingInput(std::uint64_t available) {
  // Shared, so copies of the reader advance one position together.
  auto next = std::make_shared<std::uint64_t>(0);
  return [next, available](float* buffer, std::size_t frames) {
    // next never passes `available`, so the subtraction cannot wrap; once it reaches it, every
    // call returns 0, which ends the input.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(frames, available - *next));
    for (std::size_t frame = 0; frame < count; ++frame, ++*next) {
      buffer[frame * kOutputChannels] = ValueOf(*next);
      buffer[frame * kOutputChannels + 1] = -ValueOf(*next);
    }
    return count;
  };
}

// Reads `block` frames at a time until Read returns 0.
std::vector<float> ReadAll(ExactStretch& stretch, std::size_t block) {
  std::vector<float> output;
  std::vector<float> buffer(block * kOutputChannels);
  while (const std::size_t read = stretch.Read(buffer.data(), block))
    output.insert(output.end(), buffer.begin(),
                  buffer.begin() + static_cast<std::ptrdiff_t>(read * kOutputChannels));
  return output;
}

TEST(ExactStretch, BeginsWithTheFirstFrameAndLastsExactlyTheStretchedLength) {
  struct Case {
    double tempo;
    std::uint64_t frames;
    std::size_t delay;
    std::size_t heldBack;
    std::size_t block;
  };
  // Tempos slower and faster than 1, start delays, held-back tails, blocks down to a single frame,
  // and inputs of 3 frames and of 1.
  static constexpr Case kCases[] = {
      {0.5, 10'000, 0, 0, 512},
      {0.5, 10'000, 300, 2'000, 4096},
      {0.75, 44'101, 1'024, 5'000, 441},
      {1.5, 88'200, 7, 100, 1},
      {4.0, 3, 0, 0, 64},
      {0.25, 1, 50, 3, 1024},
  };
  for (const Case& testCase : kCases) {
    SCOPED_TRACE(testing::Message() << "tempo " << testCase.tempo << ", " << testCase.frames
                                    << " frames, delay " << testCase.delay);
    bool flushed = false;
    ExactStretch stretch(std::make_unique<FakeStretcher>(testCase.tempo, testCase.delay,
                                                         testCase.heldBack, 0, &flushed),
                         CountingInput(testCase.frames), testCase.frames, testCase.tempo);
    const std::vector<float> output = ReadAll(stretch, testCase.block);
    // The exact length the test holds ExactStretch to, both as Frames() and as the frames read.
    const std::uint64_t expected = StretchedFrames(testCase.frames, testCase.tempo);
    EXPECT_EQ(stretch.Frames(), expected);
    ASSERT_EQ(output.size(), expected * kOutputChannels);
    EXPECT_EQ(output[0], ValueOf(0));
    EXPECT_EQ(output[1], -ValueOf(0));
    // Nothing from before the segment and nothing mirrored but at the end.
    for (std::size_t frame = 0; frame < expected; ++frame) {
      // Output frame j must be input floor(j × tempo): nothing from before the segment, no delay
      // frames, no repeats.
      const float wanted = ValueOf(
          static_cast<std::uint64_t>(std::floor(static_cast<double>(frame) * testCase.tempo)));
      if (output[frame * kOutputChannels] != wanted) {
        ADD_FAILURE() << "output frame " << frame << " is " << output[frame * kOutputChannels]
                      << ", not " << wanted;
        break;
      }
    }
  }
}

// 20,000 frames at tempo 1/1.5 stretch to 30,000; the 3,000 held-back frames must come out without
// a flush.
TEST(ExactStretch, TheTailIsPushedOutByTheLastFramesMirroredNotBySilence) {
  bool flushed = false;
  constexpr std::uint64_t kFrames = 20'000;
  ExactStretch stretch(std::make_unique<FakeStretcher>(1.0 / 1.5, 0, 3'000, 0, &flushed),
                       CountingInput(kFrames), kFrames, 1.0 / 1.5);
  const std::vector<float> output = ReadAll(stretch, 1024);
  ASSERT_EQ(output.size(), 30'000U * kOutputChannels);
  // The left sample of the last frame must be the last real input frame, 19,999.
  EXPECT_EQ(output[output.size() - 2], ValueOf(kFrames - 1));
  EXPECT_FALSE(flushed);
}

// 2,000 frames at tempo 0.5 stretch to 4,000 output frames.
TEST(ExactStretch, AStretcherThatGivesTooFewEndsInSilenceAtTheExactLength) {
  // Held back longer than the mirrored frames reach: the flush pushes the
  // rest out but for the last 2,250 frames it was given.
  bool flushed = false;
  constexpr std::uint64_t kFrames = 2'000;
  ExactStretch stretch(std::make_unique<FakeStretcher>(0.5, 64, 10'000, 2'250, &flushed),
                       CountingInput(kFrames), kFrames, 0.5);
  const std::vector<float> output = ReadAll(stretch, 700);
  ASSERT_EQ(output.size(), 4'000U * kOutputChannels);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(output[0], ValueOf(0));
  // Output 3,499 is input floor(3,499 × 0.5) = 1,749, and the following frames are silence; by the
  // fake's rule this means 1,749 + 2,250 < received while 1,750 + 2,250 is not, so 4,000 frames
  // were handed over.
  EXPECT_EQ(output[(3'499) * kOutputChannels], ValueOf(1'749));
  EXPECT_TRUE(std::all_of(output.begin() + 3'500 * kOutputChannels, output.end(),
                          [](float sample) { return sample == 0.0F; }));
}

// The input gives 1,000 of the 4,000 announced frames; the output still has the 8,000 frames that
// 4,000 stretch to.
TEST(ExactStretch, AnInputThatEndsSoonerKeepsTheAnnouncedLength) {
  bool flushed = false;
  ExactStretch stretch(std::make_unique<FakeStretcher>(0.5, 0, 0, 0, &flushed),
                       CountingInput(1'000), 4'000, 0.5);
  const std::vector<float> output = ReadAll(stretch, 512);
  ASSERT_EQ(output.size(), 8'000U * kOutputChannels);
  // Output 1,999 is input floor(1,999 × 0.5) = 999, the last frame the input had.
  EXPECT_EQ(output[1'999 * kOutputChannels], ValueOf(999));
}

// SoundTouch itself: its output must begin with the first input frame,
// as SoundTouchStretcher's StartDelay of 0 claims.
TEST(SoundTouchStretcher, AClickAtTheFirstFrameComesOutAtTheFirstFrame) {
  // Uses the real SoundTouch stretcher, at tempos on both sides of 1.
  for (const double tempo : {0.5, 0.75, 1.5}) {
    SCOPED_TRACE(tempo);
    constexpr std::uint64_t kFrames = 44'100;
    // mutable, so `next` belongs to this reader and counts across its calls.
    FrameReader input = [next = std::uint64_t{0}](float* buffer, std::size_t frames) mutable {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(frames, kFrames - next));
      for (std::size_t frame = 0; frame < count; ++frame, ++next) {
        // A 2-ms burst of 1 kHz at the start; silence after it.
        const double value = next < 88 ? 0.8 * std::sin(2 * 3.141592653589793 * 1000.0 *
                                                        static_cast<double>(next) / kOutputRate)
                                       : 0.0;
        buffer[frame * kOutputChannels] = static_cast<float>(value);
        buffer[frame * kOutputChannels + 1] = static_cast<float>(value);
      }
      return count;
    };
    ExactStretch stretch(std::make_unique<SoundTouchStretcher>(tempo), input, kFrames, tempo);
    const std::vector<float> output = ReadAll(stretch, 1024);
    ASSERT_EQ(output.size(), StretchedFrames(kFrames, tempo) * kOutputChannels);
    // The first sample louder than 0.1 marks where the burst comes out.
    const auto loud = std::find_if(output.begin(), output.end(),
                                   [](float sample) { return std::fabs(sample) > 0.1F; });
    ASSERT_NE(loud, output.end());
    // The sample index divided by kOutputChannels gives the frame, which must be no later than
    // frame 3.
    EXPECT_LE((loud - output.begin()) / kOutputChannels, 3);
  }
}

}  // namespace
}  // namespace audio
