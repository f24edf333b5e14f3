// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/format/output_format.h"

namespace audio {

/// A processing of a source's signal that its Read gives instead of the
/// decoded frames (see ApplyLevelAndTempo).
class SignalStage {
 public:
  virtual ~SignalStage() = default;
  /// As Source::Read.
  virtual std::size_t Read(float* buffer, std::size_t frames) = 0;
};

/// A decoder's signal in the output format: 44,100 Hz stereo float frames.
/// Resamples (libsoxr, high quality, tail flushed) when the file's rate
/// differs, plays mono on both channels and mixes more channels down. A
/// signal of several parts (Decoder::PartCount) plays them one after
/// another, each converted from its own format and as long as it lasts
/// at the output rate.
class Source {
 public:
  explicit Source(std::unique_ptr<Decoder> decoder);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  /// The length of the signal in output frames: for several parts, the sum
  /// of theirs.
  std::uint64_t Length();

  /// Makes the next Read return output frame `frame`. Returns whether the
  /// frame lies inside the signal (before its end), measuring the length only
  /// where the decoder cannot tell otherwise.
  bool Seek(std::uint64_t frame);

  /// The ReplayGain levels the decoder read from the file.
  StoredGain Gains() const { return decoder_->Gains(); }

  /// Reads up to `frames` stereo frames into `buffer` (2 × frames floats).
  /// Returns the number read; 0 only at the end.
  /// Through the stage set by Process, when there is one.
  std::size_t Read(float* buffer, std::size_t frames);

  /// As Read, but the decoded signal itself, whatever stage is set: what a
  /// stage reads.
  std::size_t ReadDecoded(float* buffer, std::size_t frames);

  /// Makes Read give what `stage` gives; `stage` lives as long as the
  /// source, and reads it through ReadDecoded.
  void Process(std::unique_ptr<SignalStage> stage);

 private:
  struct State;
  /// Makes `part` the decoder's part and the one read, at its frame 0
  /// unless it is the current part already.
  State& Select(std::size_t part);
  /// The length of `part` in output frames, leaving the read position as
  /// it was.
  std::uint64_t PartLength(std::size_t part);

  std::unique_ptr<Decoder> decoder_;
  /// One for each of the decoder's parts, made when first selected.
  std::vector<std::unique_ptr<State>> parts_;
  std::size_t current_ = 0;
  std::unique_ptr<SignalStage> stage_;
};

}  // namespace audio
