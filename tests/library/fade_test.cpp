// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/fade.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(ApplyFadeOutTest, FallsSmoothlyToSilenceAlsoWhenAppliedInPieces) {
  std::vector<std::int16_t> whole(2 * audio::kFadeFrames, 20'000);
  audio::ApplyFadeOut(whole, 0, audio::kFadeFrames);
  std::vector<std::int16_t> pieces(2 * audio::kFadeFrames, 20'000);
  audio::ApplyFadeOut(std::span(pieces).first(2 * 100), 0, audio::kFadeFrames);
  // Spans count samples, two per stereo frame, so the first piece is frames 0 to 99, and the
  // second call, told it starts at frame 100, has to carry on the same ramp.
  audio::ApplyFadeOut(std::span(pieces).subspan(2 * 100), 100, audio::kFadeFrames);

  EXPECT_EQ(whole, pieces);
  EXPECT_GT(whole[0], 19'990);
  EXPECT_EQ(whole[whole.size() - 1], 0);
  // Stepping back two samples compares each channel with its own previous frame.
  for (std::size_t index = 2; index < whole.size(); ++index)
    ASSERT_LE(whole[index], whole[index - 2]);
}

}  // namespace
