// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/format/sample_conversion.h"

#include <algorithm>
#include <cmath>

namespace audio {
namespace {

constexpr float kFullScale = 32768.0F;
constexpr float kLowest = -32768.0F;
constexpr float kHighest = 32767.0F;

}  // namespace

void ConvertToSixteenBit(std::span<const float> decoded, std::span<std::int16_t> samples) {
  std::transform(decoded.begin(), decoded.end(), samples.begin(), [](float value) {
    // A damaged file must not turn into undefined behaviour here.
    if (std::isnan(value)) return std::int16_t{0};
    return static_cast<std::int16_t>(std::lrint(std::clamp(value * kFullScale, kLowest, kHighest)));
  });
}

}  // namespace audio
