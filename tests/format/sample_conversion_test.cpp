// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/format/sample_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct Conversion {
  float value;
  std::int16_t sample;
};

constexpr Conversion kConversions[] = {
    {0.0F, 0},
    {1.0F / 32768.0F, 1},
    {-1.0F / 32768.0F, -1},
    {22050.0F / 32768.0F, 22050},
    {-22050.0F / 32768.0F, -22050},
    {32767.0F / 32768.0F, 32767},
    {-1.0F, -32768},
    {1.0F, 32767},
    {1.5F, 32767},
    {-7.0F, -32768},
    {0.5F, 16384},
    {-0.5F, -16384},
    {1.4F / 32768.0F, 1},
    {1.6F / 32768.0F, 2},
    {std::numeric_limits<float>::infinity(), 32767},
    {-std::numeric_limits<float>::infinity(), -32768},
    {std::numeric_limits<float>::quiet_NaN(), 0},
};

TEST(ConvertToSixteenBitTest, ScalesBy32768RoundsAndClips) {
  for (const Conversion& conversion : kConversions) {
    const float value[1] = {conversion.value};
    // Prefilled with −1, so a conversion that wrote nothing would fail the cases that expect 0.
    std::int16_t sample[1] = {-1};
    audio::ConvertToSixteenBit(value, sample);
    EXPECT_EQ(sample[0], conversion.sample) << "for " << conversion.value;
  }
}

}  // namespace
