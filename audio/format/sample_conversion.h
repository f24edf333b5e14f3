// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <span>

namespace audio {

/// Interleaved float samples (nominally in [-1, 1]) as signed 16-bit ones:
/// scaled by 32,768, rounded to nearest and clipped to [-32,768, 32,767];
/// NaN is 0. 32,768 is the scale libsndfile, libmpg123 and libvorbisfile
/// read 16-bit samples with, so that a 16-bit file's samples come back
/// unchanged. `samples` holds as many values as `decoded`.
void ConvertToSixteenBit(std::span<const float> decoded, std::span<std::int16_t> samples);

}  // namespace audio
