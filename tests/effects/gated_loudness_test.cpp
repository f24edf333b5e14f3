// SPDX-License-Identifier: GPL-2.0-or-later
// The player's loudness meter against libebur128's, which it must match.
#include "audio/effects/loudness/gated_loudness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "audio/effects/loudness/loudness_meter.h"

namespace {

constexpr double kRate = 44100;

struct LoudnessCase {
  const char* name;
  double seconds;
  /// Amplitude of the tones; in the second half, this much less (dB).
  double level;
  double quieterBy;
  /// Frames handed over at a time.
  std::size_t chunk;
};

constexpr LoudnessCase kCases[] = {
    {"speech_like_tones", 3.05, 0.25, 0, 16384},
    // The quiet half lies below the relative gate: it does not count.
    {"loud_then_quiet", 4, 0.5, 30, 4096},
    // Handed over frame by frame: the blocks close where they would.
    {"in_frames_one_by_one", 1.3, 0.1, 6, 1},
    {"below_the_absolute_gate", 2, 0.0001, 0, 16384},
    {"shorter_than_a_block", 0.39, 0.5, 0, 16384},
};

/// Low, middle and high tones, where the filter's high pass and shelf weigh.
std::vector<float> Tones(const LoudnessCase& given) {
  std::vector<float> samples;
  const auto frames = static_cast<std::size_t>(given.seconds * kRate);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const double time = static_cast<double>(frame) / kRate;
    const double level =
        given.level * (time < given.seconds / 2 ? 1 : std::pow(10, -given.quieterBy / 20));
    const double value = level * (0.5 * std::sin(2 * std::numbers::pi * 60 * time) +
                                  0.3 * std::sin(2 * std::numbers::pi * 1000 * time) +
                                  0.2 * std::sin(2 * std::numbers::pi * 8000 * time));
    samples.push_back(static_cast<float>(value));
    samples.push_back(static_cast<float>(-0.7 * value));
  }
  return samples;
}

class GatedLoudnessTest : public ::testing::TestWithParam<LoudnessCase> {};

TEST_P(GatedLoudnessTest, MeasuresWhatLibebur128Measures) {
  const std::vector<float> samples = Tones(GetParam());
  audio::GatedLoudness ours;
  audio::LoudnessMeter theirs(audio::LoudnessMeter::Measure::kLoudness, 2);
  const std::span<const float> all(samples);
  for (std::size_t at = 0; at < all.size(); at += 2 * GetParam().chunk)
    ours.Add(all.subspan(at, std::min(2 * GetParam().chunk, all.size() - at)));
  theirs.Add(all);
  const double expected = theirs.IntegratedLoudness();
  if (std::isinf(expected)) {
    EXPECT_EQ(ours.Integrated(), expected);
  } else {
    EXPECT_NEAR(ours.Integrated(), expected, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, GatedLoudnessTest, ::testing::ValuesIn(kCases),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

}  // namespace
