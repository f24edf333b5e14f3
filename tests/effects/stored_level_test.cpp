// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "audio/effects/effects.h"

namespace audio {
namespace {

// Builds the Effects under test: a replay gain mode, an added gain in dB, and an optional loudness
// target.
Effects Asking(std::optional<ReplayGain> mode, double gain = 0,
               std::optional<double> loudness = std::nullopt) {
  Effects effects;
  effects.replayGain = mode;
  effects.gainDecibels = gain;
  effects.loudness = loudness;
  return effects;
}

TEST(StoredLevelOf, TakesTheModesGainWithTheGainAddedAndTheStatedPeakBelowFullScale) {
  // 0.1 dB below full scale, as 16 bits see it.
  const double ceiling = 20 * std::log10(32767.0 / 32768.0) - 0.1;
  // Track gain and peak first, album gain and peak second; `{}` leaves a part unstated.
  const StoredGain both{{-6.0, 0.5}, {-9.0, 0.8}};
  const StoredGain trackOnly{{-6.0, 0.5}, {}};
  const StoredGain noPeak{{10.0, {}}, {}};
  struct Case {
    const char* what;
    StoredGain stored;
    Effects effects;
    std::optional<double> expected;
  };
  // In the raise case, −9 + 20 = 11 dB is asked for, but the expected level is the room left by
  // the track's peak of 0.5, 6.02 dB, plus the ceiling, not the album's peak of 0.8.
  const Case cases[] = {
      {"track", both, Asking(ReplayGain::kTrack), -6.0},
      {"album", both, Asking(ReplayGain::kAlbum), -9.0},
      {"album, none stated: the track's", trackOnly, Asking(ReplayGain::kAlbum), -6.0},
      {"--gain added", both, Asking(ReplayGain::kTrack, 2.5), -3.5},
      {"a raise held by the track's peak (0.5: 6.02 dB of room)", both,
       Asking(ReplayGain::kAlbum, 20), 20 * std::log10(2.0) + ceiling},
      {"no peak stated: taken as full scale", noPeak, Asking(ReplayGain::kTrack), ceiling},
      {"not asked", both, Asking(std::nullopt), std::nullopt},
      {"--normalize wins", both, Asking(ReplayGain::kTrack, 0, -16.0), std::nullopt},
      {"nothing stated", StoredGain{}, Asking(ReplayGain::kTrack), std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    const std::optional<double> level = StoredLevelOf(testCase.stored, testCase.effects);
    // Presence must match before the values are compared.
    ASSERT_EQ(level.has_value(), testCase.expected.has_value());
    if (level) {
      EXPECT_NEAR(*level, *testCase.expected, 1e-9);
    }
  }
}

}  // namespace
}  // namespace audio
