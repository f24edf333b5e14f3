// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace audio {

/// The integrated loudness of EBU R 128 (ITU-R BS.1770-4) of stereo float
/// frames at the output rate, measured as libebur128 measures it (the same
/// K-weighting filter, the same 400-ms gating blocks closed every 100 ms
/// from the first frame, the same gates), at a fraction of its cost: both
/// channels filtered in one pass, and each frame's energy summed once, in
/// the 100-ms quarter of a block it falls in.
class GatedLoudness {
 public:
  GatedLoudness();

  /// Measures `samples` (two a frame, left then right) as the next frames.
  void Add(std::span<const float> samples);
  /// The integrated loudness of all frames added, in LUFS; -infinity for
  /// silence or too short a signal (below 400 ms no block is closed).
  double Integrated() const;
  /// The integrated loudness of all frames added to all `meters` together,
  /// as if one meter had closed their gating blocks, in LUFS; -infinity as
  /// Integrated.
  static double IntegratedOf(std::span<const GatedLoudness* const> meters);

 private:
  void CloseQuarter();

  // The filter's state of each channel, newest first (direct form II).
  std::array<std::array<double, 4>, 2> state_{};
  // The energy of the quarter being filled, and its frames so far.
  double quarterEnergy_ = 0;
  std::size_t quarterFrames_ = 0;
  // The last three closed quarters' energies, and how many were closed.
  std::array<double, 3> lastQuarters_{};
  std::size_t quarters_ = 0;
  // The mean square of each block above the absolute gate (-70 LUFS).
  std::vector<double> blocks_;
};

}  // namespace audio
