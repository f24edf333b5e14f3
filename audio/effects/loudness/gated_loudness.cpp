// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/loudness/gated_loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "audio/format/output_format.h"

namespace audio {
namespace {

// libebur128's quarter of a gating block: 100 ms, rounded.
constexpr std::size_t kQuarterFrames = (kOutputRate + 5) / 10;
// A block is four quarters, so each 400-ms block overlaps the one before it by 300 ms, and one
// block closes with every quarter from the fourth on.
constexpr std::size_t kBlockFrames = 4 * kQuarterFrames;

double EnergyOfLoudness(double loudness) { return std::pow(10.0, (loudness + 0.691) / 10.0); }
double LoudnessOfEnergy(double energy) { return 10.0 * std::log10(energy) - 0.691; }

// The gate is kept as an energy, so blocks can be compared without taking logarithms.
const double kAbsoluteGate = EnergyOfLoudness(-70.0);
// The relative gate: 10 LU below the loudness of the blocks above the
// absolute gate.
constexpr double kRelativeGate = 0.1;

// The K-weighting filter: a high shelf and a high pass, as one filter of
// the fourth order, with libebur128's constants and its arithmetic.
struct KWeighting {
  // b holds the numerator's coefficients and a the denominator's; a[0] comes out as 1.
  std::array<double, 5> b{};
  std::array<double, 5> a{};
};

// Builds each biquad at the output rate with a prewarped bilinear transform (tan), then multiplies
// the two pairs of polynomials into one fourth-order filter. Because pa[0] and ra[0] are 1, a[0]
// is 1, so Add never divides by it.
KWeighting MakeKWeighting() {
  const double rate = kOutputRate;
  double f0 = 1681.974450955533;
  const double gain = 3.999843853973347;
  double q = 0.7071752369554196;
  double k = std::tan(std::numbers::pi * f0 / rate);
  const double vh = std::pow(10.0, gain / 20.0);
  const double vb = std::pow(vh, 0.4996667741545416);
  const double shelfA0 = 1.0 + k / q + k * k;
  const std::array<double, 3> pb = {(vh + vb * k / q + k * k) / shelfA0,
                                    2.0 * (k * k - vh) / shelfA0,
                                    (vh - vb * k / q + k * k) / shelfA0};
  const std::array<double, 3> pa = {1.0, 2.0 * (k * k - 1.0) / shelfA0,
                                    (1.0 - k / q + k * k) / shelfA0};
  f0 = 38.13547087602444;
  q = 0.5003270373238773;
  k = std::tan(std::numbers::pi * f0 / rate);
  const double passA0 = 1.0 + k / q + k * k;
  const std::array<double, 3> rb = {1.0, -2.0, 1.0};
  const std::array<double, 3> ra = {1.0, 2.0 * (k * k - 1.0) / passA0,
                                    (1.0 - k / q + k * k) / passA0};
  KWeighting filter;
  filter.b = {pb[0] * rb[0], pb[0] * rb[1] + pb[1] * rb[0],
              pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0], pb[1] * rb[2] + pb[2] * rb[1],
              pb[2] * rb[2]};
  filter.a = {pa[0] * ra[0], pa[0] * ra[1] + pa[1] * ra[0],
              pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0], pa[1] * ra[2] + pa[2] * ra[1],
              pa[2] * ra[2]};
  return filter;
}

// Computed once, when the program starts, and shared by every meter.
const KWeighting kFilter = MakeKWeighting();

}  // namespace

GatedLoudness::GatedLoudness() = default;

void GatedLoudness::Add(std::span<const float> samples) {
  const auto& [b, a] = kFilter;
  const float* next = samples.data();
  // With an odd count of samples, the last one is not read.
  std::size_t frames = samples.size() / kOutputChannels;
  // The state in locals, so that the two channels' chains run side by side.
  auto [l1, l2, l3, l4] = state_[0];
  auto [r1, r2, r3, r4] = state_[1];
  // Each pass stops at the end of the current quarter, so the quarter closes at the right frame.
  // For example, with 4000 of 4410 frames filled, adding 1000 frames takes 410 frames, closes the
  // quarter, then takes 590.
  while (frames > 0) {
    const std::size_t count = std::min(frames, kQuarterFrames - quarterFrames_);
    double energy = 0;
    for (std::size_t frame = 0; frame < count; ++frame, next += kOutputChannels) {
      // Direct form II: the feedback sum gives the new state, and the feedforward sum over the
      // states gives the filtered sample. Both channels have a weight of 1 in the energy.
      const double l0 =
          static_cast<double>(next[0]) - a[1] * l1 - a[2] * l2 - a[3] * l3 - a[4] * l4;
      const double r0 =
          static_cast<double>(next[1]) - a[1] * r1 - a[2] * r2 - a[3] * r3 - a[4] * r4;
      const double left = b[0] * l0 + b[1] * l1 + b[2] * l2 + b[3] * l3 + b[4] * l4;
      const double right = b[0] * r0 + b[1] * r1 + b[2] * r2 + b[3] * r3 + b[4] * r4;
      energy += left * left + right * right;
      l4 = l3;
      l3 = l2;
      l2 = l1;
      l1 = l0;
      r4 = r3;
      r3 = r2;
      r2 = r1;
      r1 = r0;
    }
    quarterEnergy_ += energy;
    quarterFrames_ += count;
    frames -= count;
    if (quarterFrames_ == kQuarterFrames) CloseQuarter();
  }
  // Denormals would slow the filter down in silence; libebur128 flushes
  // them as well.
  state_ = {{{l1, l2, l3, l4}, {r1, r2, r3, r4}}};
  // This flush runs once per call, not per frame.
  for (auto& channel : state_)
    for (double& value : channel)
      if (std::fabs(value) < std::numeric_limits<double>::min()) value = 0;
}

void GatedLoudness::CloseQuarter() {
  // Quarters 0 to 2 are only stored; when quarter 3 closes, the first block is complete. Dividing
  // by kBlockFrames gives the block's mean square, summed over both channels.
  if (quarters_ >= 3) {
    const double energy =
        (lastQuarters_[0] + lastQuarters_[1] + lastQuarters_[2] + quarterEnergy_) / kBlockFrames;
    // Blocks under the absolute gate are dropped at once and never reach the relative gate.
    if (energy >= kAbsoluteGate) blocks_.push_back(energy);
  }
  // The slot quarters_ % 3 holds the oldest of the three stored quarters, so overwriting it keeps
  // the newest three.
  lastQuarters_[quarters_ % 3] = quarterEnergy_;
  ++quarters_;
  quarterEnergy_ = 0;
  quarterFrames_ = 0;
}

double GatedLoudness::Integrated() const {
  const GatedLoudness* self = this;
  return IntegratedOf(std::span(&self, 1));
}

// The threshold is 0.1 times the mean of all kept blocks, that is 10 LU below it. For example,
// with blocks of 1e-3 and 1e-5 the mean is 5.05e-4 and the threshold 5.05e-5, so only 1e-3 passes,
// giving -30.691 LUFS.
double GatedLoudness::IntegratedOf(std::span<const GatedLoudness* const> meters) {
  double sum = 0;
  std::size_t count = 0;
  for (const GatedLoudness* meter : meters) {
    for (const double block : meter->blocks_) sum += block;
    count += meter->blocks_.size();
  }
  if (count == 0) return -std::numeric_limits<double>::infinity();
  const double threshold = sum / static_cast<double>(count) * kRelativeGate;
  double gated = 0;
  std::size_t above = 0;
  for (const GatedLoudness* meter : meters) {
    for (const double block : meter->blocks_) {
      if (block >= threshold) {
        gated += block;
        ++above;
      }
    }
  }
  if (above == 0) return -std::numeric_limits<double>::infinity();
  return LoudnessOfEnergy(gated / static_cast<double>(above));
}

}  // namespace audio
