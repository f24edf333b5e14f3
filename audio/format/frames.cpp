// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/format/frames.h"

#include <cmath>
#include <ratio>

#include "audio/format/output_format.h"

namespace audio {
namespace {

// `value` × Ratio, to the nearest integer with halves to even, in integers:
// exact, and without overflow for any value whose result fits.
template <typename Ratio>
std::uint64_t Scaled(std::uint64_t value) {
  constexpr std::uint64_t kNumerator = Ratio::num;
  constexpr std::uint64_t kDenominator = Ratio::den;
  const std::uint64_t whole = value / kDenominator * kNumerator;
  const std::uint64_t part = value % kDenominator * kNumerator;
  std::uint64_t result = whole + part / kDenominator;
  const std::uint64_t twiceRemainder = 2 * (part % kDenominator);
  if (twiceRemainder > kDenominator || (twiceRemainder == kDenominator && result % 2 != 0))
    ++result;
  return result;
}

// Frames a tick, and milliseconds a frame, as reduced fractions (441/100,000
// and 10/441).
using FramesPerTick =
    std::ratio_divide<std::ratio<kOutputRate>, std::ratio<request::Ticks::period::den>>;
using MillisecondsPerFrame = std::ratio_divide<std::ratio<1000>, std::ratio<kOutputRate>>;

}  // namespace

std::uint64_t FramesOfTicks(request::Ticks time) {
  return Scaled<FramesPerTick>(static_cast<std::uint64_t>(time.count()));
}

std::uint64_t FramesOfMilliseconds(std::chrono::milliseconds time) {
  return FramesOfTicks(request::TicksOfMilliseconds(time));
}

std::uint64_t MillisecondsOfFrames(std::uint64_t frames) {
  return Scaled<MillisecondsPerFrame>(frames);
}

std::uint64_t StretchedFrames(std::uint64_t frames, double tempo) {
  if (tempo == 1.0) return frames;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) / tempo));
}

}  // namespace audio
