// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/decoder.h"
#include "audio/output_format.h"

namespace audio {

/// A decoder's signal in the output format: 44,100 Hz stereo float frames.
/// Resamples (libsoxr, high quality, tail flushed) when the file's rate
/// differs, plays mono on both channels and mixes more channels down.
class Source {
 public:
  explicit Source(std::unique_ptr<Decoder> decoder);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  /// The length of the signal in output frames.
  std::uint64_t Length();

  /// Makes the next Read return output frame `frame`. Returns whether the
  /// frame lies inside the signal (before its end), measuring the length only
  /// where the decoder cannot tell otherwise.
  bool Seek(std::uint64_t frame);

  /// Reads up to `frames` stereo frames into `buffer` (2 × frames floats).
  /// Returns the number read; 0 only at the end.
  std::size_t Read(float* buffer, std::size_t frames);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace audio
