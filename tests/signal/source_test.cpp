// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/signal/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "audio/format/sample_conversion.h"
#include "test_files.h"

namespace {

using decoding_test::Fixture;
using decoding_test::ReadAll;
using fixtures::FixtureRecipe;
using fixtures::Format;

// Wraps the decoder that OpenDecoder picks for the path in a Source. Every test below reads that
// Source as 44.1 kHz stereo.
audio::Source SourceOf(const std::string& path) { return audio::Source(audio::OpenDecoder(path)); }

// Builds a recipe from the parameters the tests vary. The seed keeps its default, so the same
// arguments give the same signal on every run.
FixtureRecipe Spec(Format format, unsigned rate, unsigned channels, std::uint64_t frames,
                   fixtures::Signal signal = fixtures::Signal::kNoise) {
  FixtureRecipe recipe;
  recipe.format = format;
  recipe.rate = rate;
  recipe.channels = channels;
  recipe.frames = frames;
  recipe.signal = signal;
  return recipe;
}

TEST(Source, PassesA44100HzStereoFileThroughUnchanged) {
  // At 44.1 kHz stereo no conversion applies, so the Source's output is compared exactly with the
  // raw decoder's.
  const std::string path = Fixture("plain.wav", Spec(Format::kWav, 44100, 2, 50000));
  audio::Source source = SourceOf(path);
  EXPECT_EQ(source.Length(), 50000u);
  auto decoder = audio::OpenDecoder(path);
  EXPECT_EQ(ReadAll(source), decoding_test::ReadToEnd(*decoder));
}

struct RateCase {
  const char* name;
  Format format;
  unsigned rate;
  std::uint64_t frames;
  // Largest difference of an output sample from the tones at 44.1 kHz: the
  // converter's alone for a lossless file, the codec's too for Opus (a pitch
  // 1 % off, or the codec's delay left in, differ by far more than either).
  double pitchTolerance;
};

// The odd remainders (+17, +5, +333) make the expected length depend on rounding. Opus gets a
// looser tolerance because the codec's own error adds to the converter's.
constexpr std::array<RateCase, 4> kRates = {{
    {"wav_48k", Format::kWav, 48000, 48000 * 3 + 17, 2e-3},
    {"wav_22k", Format::kWav, 22050, 22050 * 2 + 5, 2e-3},
    {"flac_96k", Format::kFlac, 96000, 96000 + 333, 2e-3},
    {"opus_48k", Format::kOpus, 48000, 48000 * 2, 0.1},
}};

class Resampled : public testing::TestWithParam<RateCase> {};

// Duration kept: the length is the input's duration at 44.1 kHz, and
// reading from the start delivers exactly that.
TEST_P(Resampled, KeepsTheDurationToTheFrame) {
  const RateCase& rate = GetParam();
  audio::Source source = SourceOf(
      Fixture(rate.name, Spec(rate.format, rate.rate, 2, rate.frames, fixtures::Signal::kTones)));
  // The expected length is the input's duration at 44.1 kHz, rounded to nearest. For wav_48k,
  // 144,017 × 44,100 / 48,000 = 132,315.62, so 132,316 frames.
  const auto expected = static_cast<std::uint64_t>(
      std::llround(static_cast<double>(rate.frames) * 44100.0 / rate.rate));
  EXPECT_EQ(source.Length(), expected);
  // ReadAll returns interleaved samples, two per stereo frame.
  EXPECT_EQ(ReadAll(source).size(), expected * 2);
}

// Pitch kept: the output is the tones evaluated at 44.1 kHz.
TEST_P(Resampled, KeepsThePitch) {
  const RateCase& rate = GetParam();
  audio::Source source = SourceOf(
      Fixture(rate.name, Spec(rate.format, rate.rate, 2, rate.frames, fixtures::Signal::kTones)));
  const std::vector<float> output = ReadAll(source);
  double worst = 0;
  // Away from both ends, where the converter sees the signal start and stop.
  for (std::size_t i = 2000; i + 2000 < output.size() / 2; ++i) {
    for (unsigned c = 0; c < 2; ++c) {
      // ToneValue is defined at any time, so sampling it at frame i's time at 44.1 kHz gives what
      // an exact conversion would output.
      const double expected = fixtures::ToneValue(c, static_cast<double>(i) / 44100.0);
      worst = std::max(worst, std::abs(static_cast<double>(output[2 * i + c]) - expected));
    }
  }
  EXPECT_LT(worst, rate.pitchTolerance);
}

TEST_P(Resampled, SeekThenReadEqualsAConversionFromTheStart) {
  const RateCase& rate = GetParam();
  audio::Source source = SourceOf(
      Fixture(rate.name, Spec(rate.format, rate.rate, 2, rate.frames, fixtures::Signal::kTones)));
  const std::vector<float> all = ReadAll(source);
  const std::uint64_t length = source.Length();
  // The offsets cover the middle, the start, small offsets, and the last 2,000 frames and the last
  // frame, where a 2,048-frame read must come back short.
  for (const std::uint64_t offset :
       {length / 2, std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{147}, std::uint64_t{12345},
        length - 2000, length - 1}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const auto read = decoding_test::SeekAndRead(source, offset, 2048, all, 2);
    // The count is capped by what remains. At offset length − 1 exactly one frame is expected.
    ASSERT_EQ(read.frames, std::min<std::uint64_t>(2048, length - offset));
    EXPECT_LT(read.largestDifference, 1e-5f);
  }
}

INSTANTIATE_TEST_SUITE_P(Source, Resampled, testing::ValuesIn(kRates),
                         [](const auto& test) { return std::string(test.param.name); });

struct SixteenBitCase {
  const char* name;
  Format format;
  unsigned channels;
};

// All four cases are 16-bit lossless formats in the fixture table, including one mono file.
constexpr std::array<SixteenBitCase, 4> kSixteenBitFiles = {{
    {"wav", Format::kWav, 2},
    {"wav_mono", Format::kWav, 1},
    {"aiff", Format::kAiff, 2},
    {"flac", Format::kFlac, 2},
}};

class SixteenBit : public testing::TestWithParam<SixteenBitCase> {};

// Every value a 16-bit sample can take comes out of the output conversion
// as it went into the file; mono on both channels.
TEST_P(SixteenBit, ReachesTheOutputUnchangedAtTheOutputRate) {
  const SixteenBitCase& file = GetParam();
  // 65,536 + 100 frames pass through every 16-bit value once and then wrap for 100 more, so the
  // step from 32,767 back to −32,768 is checked too.
  constexpr std::uint64_t kFrames = 65536 + 100;
  audio::Source source = SourceOf(
      Fixture(std::string("every_value_") + file.name,
              Spec(file.format, 44100, file.channels, kFrames, fixtures::Signal::kEveryValue)));
  const std::vector<float> output = ReadAll(source);
  ASSERT_EQ(output.size(), kFrames * 2);
  std::vector<std::int16_t> samples(output.size());
  // Converting back to 16 bits must reproduce each stored integer, so any scaling mismatch between
  // reading and output shows up as a wrong value.
  audio::ConvertToSixteenBit(output, samples);
  for (std::uint64_t frame = 0; frame < kFrames; ++frame) {
    for (unsigned channel = 0; channel < 2; ++channel) {
      // Mirrors the kEveryValue formula. channel % file.channels maps both outputs of a mono file
      // to its channel 0. For example, frame 5 expects −32,763 on the left and right outputs for
      // mono, and −32,763 and 5 for stereo.
      const std::uint64_t stored = (frame + 32768 * std::uint64_t{channel % file.channels}) % 65536;
      ASSERT_EQ(samples[2 * frame + channel], static_cast<long>(stored) - 32768)
          << "frame " << frame << ", channel " << channel;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Source, SixteenBit, testing::ValuesIn(kSixteenBitFiles),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Source, PlaysMonoOnBothChannels) {
  const std::string path = Fixture("mono.wav", Spec(Format::kWav, 44100, 1, 30000));
  audio::Source source = SourceOf(path);
  auto decoder = audio::OpenDecoder(path);
  const std::vector<float> mono = decoding_test::ReadToEnd(*decoder);
  const std::vector<float> stereo = ReadAll(source);
  // Mono is duplicated, not scaled: each output pair equals the mono sample exactly.
  ASSERT_EQ(stereo.size(), mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    ASSERT_EQ(stereo[2 * i], mono[i]);
    ASSERT_EQ(stereo[2 * i + 1], mono[i]);
  }
}

TEST(Source, MixesFivePointOneDownToStereo) {
  const std::string path = Fixture("surround.wav", Spec(Format::kWav, 44100, 6, 20000));
  audio::Source source = SourceOf(path);
  auto decoder = audio::OpenDecoder(path);
  const std::vector<float> surround = decoding_test::ReadToEnd(*decoder);
  const std::vector<float> stereo = ReadAll(source);
  // Six channels go in and two come out, so the sample count drops to a third.
  ASSERT_EQ(stereo.size(), surround.size() / 3);
  constexpr float kCentre = 0.70710678f;
  // Left takes L plus C and Ls at 0.7071, and right takes R plus C and Rs. LFE is dropped.
  // Dividing by 1 + 2 × 0.7071 ≈ 2.414 maps three full-scale inputs back to exactly 1.
  constexpr float kSum = 1 + 2 * kCentre;
  for (std::size_t i = 0; i < 20000; ++i) {
    const float* in = &surround[6 * i];  // L R C LFE Ls Rs
    ASSERT_NEAR(stereo[2 * i], (in[0] + kCentre * in[2] + kCentre * in[4]) / kSum, 1e-6f);
    ASSERT_NEAR(stereo[2 * i + 1], (in[1] + kCentre * in[2] + kCentre * in[5]) / kSum, 1e-6f);
  }
}

TEST(Source, SeekAtOrPastTheEndReadsNothing) {
  audio::Source source = SourceOf(Fixture("plain48.wav", Spec(Format::kWav, 48000, 2, 4800)));
  std::vector<float> block(64 * 2);
  // Seeking to Length or past it must leave nothing to read. From Length − 10, a 64-frame request
  // returns only the 10 frames left.
  source.Seek(source.Length());
  EXPECT_EQ(source.Read(block.data(), 64), 0u);
  source.Seek(source.Length() + 1000);
  EXPECT_EQ(source.Read(block.data(), 64), 0u);
  source.Seek(source.Length() - 10);
  EXPECT_EQ(source.Read(block.data(), 64), 10u);
}

}  // namespace

namespace parts_test {

// Two parts of different formats: 1,000 frames of mono at 44,100 Hz whose
// samples count up, then 500 frames of stereo at 22,050 Hz at a level of 0.5.
class TwoPartDecoder : public audio::Decoder {
 public:
  // Rate, Channels and Length each answer for the currently selected part.
  unsigned Rate() const override { return part_ == 0 ? 44100 : 22050; }
  unsigned Channels() const override { return part_ == 0 ? 1 : 2; }
  std::uint64_t Length() override { return part_ == 0 ? 1000 : 500; }
  // Clamped to the part's length, so the unsigned Length() − position_ in Read never wraps.
  void Seek(std::uint64_t frame) override { position_ = std::min(frame, Length()); }
  std::size_t PartCount() override { return 2; }
  void SelectPart(std::size_t part) override {
    // Selecting a part rewinds to its first frame.
    part_ = part;
    position_ = 0;
  }
  // Part 0 writes position / 1000, so frame 999 holds 0.999. Part 1 writes 0.5 on both channels.
  std::size_t Read(float* buffer, std::size_t frames) override {
    const auto got =
        static_cast<std::size_t>(std::min<std::uint64_t>(frames, Length() - position_));
    for (std::size_t frame = 0; frame < got; ++frame, ++position_) {
      for (unsigned channel = 0; channel < Channels(); ++channel) {
        *buffer++ = part_ == 0 ? static_cast<float>(position_) / 1000.0f : 0.5f;
      }
    }
    return got;
  }

 private:
  std::size_t part_ = 0;
  std::uint64_t position_ = 0;
};

TEST(Source, PlaysPartsOfDifferentFormatsOneAfterAnother) {
  audio::Source source(std::make_unique<TwoPartDecoder>());
  // 1,000 frames at 44.1 kHz plus 500 at 22,050 Hz, which become 1,000 at 44.1 kHz, give 2,000 in
  // total.
  EXPECT_EQ(source.Length(), 2000u);
  const std::vector<float> frames = ReadAll(source);
  ASSERT_EQ(frames.size(), 2000u * 2);
  // Part 0 is already at 44.1 kHz, so its mono value passes through unchanged to both channels and
  // is compared exactly.
  EXPECT_EQ(frames[2 * 999], 0.999f);
  EXPECT_EQ(frames[2 * 999 + 1], 0.999f);
  // The second part, resampled on its own: its middle is at its level.
  EXPECT_NEAR(frames[2 * 1500], 0.5f, 1e-3);
  EXPECT_NEAR(frames[2 * 1500 + 1], 0.5f, 1e-3);
}

TEST(Source, SeeksIntoEitherPartAndPastTheEnd) {
  audio::Source source(std::make_unique<TwoPartDecoder>());
  // Frame 1,500 lies in the second part, so 500 frames remain.
  ASSERT_TRUE(source.Seek(1500));
  std::vector<float> frames = ReadAll(source);
  ASSERT_EQ(frames.size(), 500u * 2);
  EXPECT_NEAR(frames[0], 0.5f, 1e-3);
  // Seeking back into the first part works after reading the second; frame 10 holds 10 / 1000.
  ASSERT_TRUE(source.Seek(10));
  frames = ReadAll(source);
  ASSERT_EQ(frames.size(), 1990u * 2);
  EXPECT_EQ(frames[0], 0.010f);
  // 2,000 equals the total length, so Seek returns false and nothing can be read afterwards.
  EXPECT_FALSE(source.Seek(2000));
  EXPECT_TRUE(ReadAll(source).empty());
}

}  // namespace parts_test

namespace stop_test {

// A signal of `rate` Hz stereo that stops decoding after 1,000 frames, in
// reads of at most 300 frames; its length claims 5,000.
class StoppingDecoder : public audio::Decoder {
 public:
  explicit StoppingDecoder(unsigned rate) : rate_(rate) {}
  unsigned Rate() const override { return rate_; }
  unsigned Channels() const override { return 2; }
  std::uint64_t Length() override { return 5000; }
  // Seek is not clamped here; Read only compares the position with 1,000.
  void Seek(std::uint64_t frame) override { position_ = frame; }
  std::size_t Read(float* buffer, std::size_t frames) override {
    // Decoding stops at frame 1,000 although Length claims 5,000. The name, the time in seconds
    // and the reason passed here appear formatted in the message expected below.
    if (position_ >= 1000) throw audio::DecodingStopped("stopping", 1.0, "the frame is damaged");
    const auto got =
        static_cast<std::size_t>(std::min<std::uint64_t>({frames, 300, 1000 - position_}));
    std::fill(buffer, buffer + 2 * got, 0.25f);
    position_ += got;
    return got;
  }

 private:
  unsigned rate_;
  std::uint64_t position_ = 0;
};

// Every frame decoded before the stop is delivered (resampled, with the
// converter's tail), nothing is made up after it, and then Read throws what
// the decoder threw, however the reads fall.
TEST(Source, DeliversEveryFrameBeforeDecodingStoppedThenThrowsIt) {
  for (const unsigned rate : {44100U, 22050U}) {
    SCOPED_TRACE(rate);
    audio::Source source(std::make_unique<StoppingDecoder>(rate));
    std::vector<float> block(2 * 4096);
    std::uint64_t delivered = 0;
    try {
      for (;;) {
        const std::size_t got = source.Read(block.data(), 4096);
        // Every Read before the throw must deliver frames. A zero would end the loop's purpose
        // without the expected exception.
        ASSERT_GT(got, 0U);
        delivered += got;
      }
    } catch (const audio::DecodingStopped& error) {
      EXPECT_STREQ(error.what(), "'stopping' stops decoding at 1.000 s: the frame is damaged");
    }
    // The 1,000 decoded frames, converted to 44.1 kHz: 1,000 at 44,100 Hz and 2,000 at 22,050 Hz.
    // The tolerance of 2 allows for the converter's tail.
    const std::uint64_t expected = 1000ULL * 44100 / rate;
    EXPECT_NEAR(static_cast<double>(delivered), static_cast<double>(expected), 2.0);
    // After the stop, a further Read throws again instead of returning 0.
    EXPECT_THROW(source.Read(block.data(), 4096), audio::DecodingStopped);
  }
}

}  // namespace stop_test
