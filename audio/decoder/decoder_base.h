// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"

namespace audio {

/// What the decoders share: the length is what reading delivers (measured
/// by reading the signal's tail once, not taken from the file's headers),
/// positions at or past it read as the end, and a library that stops on
/// damage before that goes on after it, the frames it skipped read as
/// silence so that later frames keep their positions (frames that survive
/// after long damage count in the length). Where a read from a later
/// position found frames after the damage and no position after it can be
/// reached now, Read throws DecodingStopped once every frame before has
/// been read. A file whose data simply stop (cut short, whatever its headers
/// claim) ends where its last frame the library reaches ends.
class DecoderBase : public Decoder {
 public:
  std::uint64_t Length() final;
  void Seek(std::uint64_t frame) final;
  bool SeekInside(std::uint64_t frame) final;
  std::size_t Read(float* buffer, std::size_t frames) final;

 protected:
  /// `path` names the file in error messages.
  explicit DecoderBase(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  /// Positions the library at `frame`; false when it cannot (for instance
  /// because the signal ends before it).
  virtual bool SeekFrame(std::uint64_t frame) = 0;
  /// Reads up to `frames` frames; 0 at the end or when the library cannot
  /// go on.
  virtual std::size_t ReadFrames(float* buffer, std::size_t frames) = 0;
  /// The length the file's headers suggest; may be wrong either way.
  virtual std::uint64_t NominalLength() = 0;
  /// Why the library stopped, for DecodingStopped's message; asked right
  /// after a ReadFrames that returned 0 before the end of the signal.
  virtual std::string StopReason() { return "the data there cannot be decoded"; }
  /// Whether reading has stopped at damage that the signal goes on after
  /// (and has not gone on since). Where no position after it can be
  /// reached, the length holds a frame more, where Read throws
  /// DecodingStopped.
  virtual bool EndsAtDamage() { return false; }

 private:
  std::uint64_t MeasureLength();
  std::uint64_t FramesToEnd();
  std::uint64_t ReadPastDamage(std::uint64_t end, std::uint64_t nominal);
  std::optional<std::uint64_t> NextReadable(std::uint64_t from, std::uint64_t limit);
  bool SkipDamage();
  std::size_t ReadAfterStop(float* buffer, std::size_t frames);
  [[noreturn]] void Stop(const std::string& reason);
  bool ReadsAt(std::uint64_t frame);

  std::string path_;
  std::optional<std::uint64_t> length_;
  std::uint64_t position_ = 0;
  bool atEnd_ = false;
  std::uint64_t silence_ = 0;   // Frames of silence standing in for damage.
  std::exception_ptr stopped_;  // The DecodingStopped thrown, until a seek.
  // Where measuring the length read from: positions known to read.
  std::vector<std::uint64_t> readFrom_;
  std::vector<float> scratch_;
};

}  // namespace audio
