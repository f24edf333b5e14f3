// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>

namespace audio {

/// Frames per second of everything the audio library outputs.
inline constexpr unsigned kOutputRate = 44100;
/// Channels of everything the audio library outputs: left and right, interleaved.
inline constexpr unsigned kOutputChannels = 2;
/// One output sample: signed 16-bit, in the machine's (little-endian) order.
using OutputSample = std::int16_t;
/// Bytes of one output frame: 4.
inline constexpr std::size_t kBytesPerOutputFrame = kOutputChannels * sizeof(OutputSample);

}  // namespace audio
