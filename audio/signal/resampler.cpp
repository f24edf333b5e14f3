// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/signal/resampler.h"

#include <stdexcept>
#include <string>

#include "audio/signal/soxr_functions.h"

namespace audio {

Resampler::Resampler(unsigned input_rate, unsigned output_rate, unsigned channels) {
  // Interleaved 32-bit floats on both sides, so Process counts whole frames of `channels` samples.
  const soxr_io_spec_t io = Soxr().io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // An explicit quality: without one libsoxr falls back to its low quality.
  const soxr_quality_spec_t quality = Soxr().quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  // reset hands the converter to soxr_, whose Deleter destroys it; a null converter counts as
  // failure even when create sets no error.
  soxr_.reset(Soxr().create(input_rate, output_rate, channels, &error, &io, &quality, nullptr));
  if (error != nullptr || !soxr_) {
    throw std::runtime_error("cannot resample from " + std::to_string(input_rate) +
                             " Hz: " + (error != nullptr ? error : "unknown error"));
  }
}

Resampler::Progress Resampler::Process(const float* input, std::size_t input_frames, float* output,
                                       std::size_t output_frames) {
  Progress progress;
  // libsoxr may take fewer input frames than offered when the output room fills, so callers resend
  // the rest from consumed on.
  Soxr().process(soxr_.get(), input, input_frames, &progress.consumed, output, output_frames,
                 &progress.produced);
  return progress;
}

std::size_t Resampler::Flush(float* output, std::size_t output_frames) {
  std::size_t produced = 0;
  // A null input marks the end of input, so libsoxr writes out the tail it still holds.
  Soxr().process(soxr_.get(), nullptr, 0, nullptr, output, output_frames, &produced);
  return produced;
}

void Resampler::Deleter::operator()(soxr_t soxr) const { Soxr().destroy(soxr); }

void Resampler::Clear() { Soxr().clear(soxr_.get()); }

}  // namespace audio
