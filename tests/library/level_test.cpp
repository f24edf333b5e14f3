// SPDX-License-Identifier: GPL-2.0-or-later
// The level of a normalization measured in parts, on threads, with the true
// peak looked for only where it can matter, against one meter's
// measurement of the whole segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/effects/effects.h"
#include "audio/effects/loudness/loudness_meter.h"
#include "audio/effects/waiting_threads.h"
#include "audio/signal/source.h"

namespace {

constexpr unsigned kRate = 44100;

/// A 44,100 Hz stereo signal held in memory.
class SignalDecoder final : public audio::Decoder {
 public:
  explicit SignalDecoder(std::shared_ptr<const std::vector<float>> samples)
      : samples_(std::move(samples)) {}
  unsigned Rate() const override { return kRate; }
  unsigned Channels() const override { return 2; }
  std::uint64_t Length() override { return samples_->size() / 2; }
  void Seek(std::uint64_t frame) override { next_ = std::min(frame, Length()); }
  std::size_t Read(float* buffer, std::size_t frames) override {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(frames, Length() - next_));
    std::copy_n(samples_->begin() + static_cast<std::ptrdiff_t>(2 * next_), 2 * count, buffer);
    next_ += count;
    return count;
  }

 private:
  std::shared_ptr<const std::vector<float>> samples_;
  std::uint64_t next_ = 0;
};

/// Syllables of two tones, four a second, at `level`; with `bursts`, every
/// half second 50 ms of a quarter-rate sine sampled 45° off its crests,
/// whose true peak lies 3 dB above its samples.
std::vector<float> Phrase(double seconds, double level, bool bursts) {
  std::vector<float> samples;
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const double time = static_cast<double>(frame) / kRate;
    const double syllable = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 4 * time);
    // Three times as loud for 0.4 s in the middle, where the parts meet.
    const double swell = std::fabs(time - seconds / 2) < 0.2 ? 3.0 : 1.0;
    double value = level * swell * syllable *
                   (0.6 * std::sin(2 * std::numbers::pi * 440 * time) +
                    0.4 * std::sin(2 * std::numbers::pi * 1250 * time));
    if (bursts && frame % (kRate / 2) < kRate / 20)
      value = 0.7 * std::sin(std::numbers::pi * (static_cast<double>(frame) / 2 + 0.25));
    samples.push_back(static_cast<float>(value));
    samples.push_back(static_cast<float>(0.9 * value));
  }
  return samples;
}

/// What LevelOf should come to: one meter over the whole segment.
double ExpectedLevel(std::span<const float> samples, double target) {
  audio::LoudnessMeter loudness(audio::LoudnessMeter::Measure::kLoudness, 2);
  audio::LoudnessMeter truePeak(audio::LoudnessMeter::Measure::kTruePeak, 2);
  loudness.Add(samples);
  truePeak.Add(samples);
  double peak = truePeak.TruePeak();
  for (const float sample : samples) peak = std::max(peak, std::fabs(static_cast<double>(sample)));
  const double ceiling = std::pow(10.0, audio::kNormalizedTruePeak / 20);
  return std::min(target - loudness.IntegratedLoudness(), 20 * std::log10(ceiling / peak));
}

struct LevelCase {
  const char* name;
  double seconds;
  double level;
  bool bursts;
  double target;
};

constexpr LevelCase kLevelCases[] = {
    // Loudness alone decides; the true peak is never measured.
    {"six_second_phrase", 6, 0.3, false, -16},
    // The bursts' true peak decides: measured where the raise takes it over.
    {"six_second_phrase_with_inter_sample_peaks", 6, 0.1, true, -5.5},
    {"phrase_in_one_part", 1.5, 0.1, true, -5.5},
    // Longer than is kept decoded: the true peak measured throughout.
    {"forty_second_segment_with_inter_sample_peaks", 40, 0.1, true, -5.5},
};

class LevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelTest, InPartsComesToWhatOneMeterMeasures) {
  const LevelCase& given = GetParam();
  // One second before the segment and one after it, which must not count.
  auto samples =
      std::make_shared<std::vector<float>>(Phrase(given.seconds + 2, given.level, given.bursts));
  const std::uint64_t first = kRate;
  const std::uint64_t frames = samples->size() / 2 - 2 * kRate;
  const auto open = [&] {
    return std::make_unique<audio::Source>(std::make_unique<SignalDecoder>(samples));
  };
  const auto segment = std::span<const float>(*samples).subspan(2 * first, 2 * frames);
  std::unique_ptr<audio::Source> source = open();
  ASSERT_TRUE(source->Seek(first));
  audio::Effects effects;
  effects.loudness = given.target;
  const double level = audio::LevelOf(*source, first, frames, effects, {}, open);
  // Where the parts meet, the second's filter starts from rest, 300 ms
  // before its first gating block ends: thousandths of a dB at most.
  const double expected = ExpectedLevel(segment, given.target);
  EXPECT_NEAR(level, expected, 0.005);
  std::vector<float> next(2);
  ASSERT_EQ(source->ReadDecoded(next.data(), 1), 1U);
  EXPECT_EQ(next[0], segment[0]);

  // The same on threads started ahead, which then measure the second part
  // and the true peak; the frames decoded are handed on.
  const std::unique_ptr<audio::WaitingThreads> threads = audio::StartMeasurementThreads();
  ASSERT_TRUE(source->Seek(first));
  const audio::MeasuredLevel ahead =
      audio::MeasureLevel(*source, first, frames, effects, {}, open, threads.get());
  EXPECT_EQ(ahead.decibels, level);
  if (!ahead.decoded.empty()) {
    EXPECT_EQ(ahead.decoded.front(), segment[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Segments, LevelTest, ::testing::ValuesIn(kLevelCases),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

}  // namespace
