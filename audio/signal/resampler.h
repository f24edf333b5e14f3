// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <soxr.h>

#include <cstddef>
#include <memory>

namespace audio {

/// A libsoxr stream converter of interleaved float frames, high quality.
class Resampler {
 public:
  /// Throws std::runtime_error when libsoxr refuses the rates.
  Resampler(unsigned input_rate, unsigned output_rate, unsigned channels);

  struct Progress {
    std::size_t consumed = 0;  ///< Input frames taken.
    std::size_t produced = 0;  ///< Output frames written.
  };
  /// Converts from up to `input_frames` input frames into room for
  /// `output_frames` output frames.
  Progress Process(const float* input, std::size_t input_frames, float* output,
                   std::size_t output_frames);
  /// After the last input: writes the converter's remaining output, up to
  /// `output_frames`. Returns 0 once everything is out.
  std::size_t Flush(float* output, std::size_t output_frames);
  /// Forgets all input, for a new stream at another position.
  void Clear();

 private:
  struct Deleter {
    void operator()(soxr_t soxr) const;
  };
  std::unique_ptr<soxr, Deleter> soxr_;
};

}  // namespace audio
