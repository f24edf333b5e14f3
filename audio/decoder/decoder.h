// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "audio/decoder/stored_gain.h"

namespace audio {

/// A decoded audio file: interleaved float frames at the file's own rate and
/// channel count, read from any frame position.
class Decoder {
 public:
  virtual ~Decoder() = default;

  /// Frames per second of the decoded signal.
  virtual unsigned Rate() const = 0;
  /// Interleaved channels per frame (1 or more).
  virtual unsigned Channels() const = 0;

  /// The exact number of frames the file decodes to (after gapless trimming
  /// for MPEG audio). May scan the file on the first call.
  virtual std::uint64_t Length() = 0;

  /// Makes the next Read return frame `frame` of the decoded signal exactly.
  /// Throws when the file cannot be positioned there.
  virtual void Seek(std::uint64_t frame) = 0;

  /// Whether the signal holds at least one frame; called on a decoder just
  /// opened, which it leaves at frame 0.
  virtual bool HoldsAudio() { return Length() > 0; }

  /// Seek, telling whether `frame` lies inside the signal (before its end)
  /// without measuring the length where the decoder can tell otherwise.
  virtual bool SeekInside(std::uint64_t frame) {
    Seek(frame);
    return frame < Length();
  }

  /// A signal whose rate or channel count changes midway (the links of a
  /// chained Ogg stream, an MPEG stream that switches its rate) is decoded
  /// as parts, one after another, each of one format. Returns how many; 1
  /// for a signal of one format. May scan the file on the first call.
  virtual std::size_t PartCount() { return 1; }
  /// Makes part `part` (below PartCount()) the one that Rate(), Channels(),
  /// Length(), Seek(), SeekInside(), HoldsAudio() and Read() concern, its
  /// frames counted from its own first; the next Read returns its frame 0.
  /// Part 0 is selected when the decoder is opened.
  virtual void SelectPart(std::size_t part) { (void)part; }

  /// The ReplayGain levels the file states (its tags, its headers), read
  /// when it was opened; empty when it states none.
  virtual StoredGain Gains() const { return {}; }

  /// Reads up to `frames` frames into `buffer` (room for frames × Channels()
  /// floats, nominally in [-1, 1]). Returns the number read; 0 only at the
  /// end of the signal. Damage the decoder can pass is skipped; where it
  /// cannot go on before the end, it throws DecodingStopped once every
  /// frame before that point has been returned.
  virtual std::size_t Read(float* buffer, std::size_t frames) = 0;
};

/// Decoding cannot go on before the end of the signal (damage the library
/// cannot pass, a change it cannot follow): every frame before has been
/// delivered. The message names the file, where and why: "'PATH' stops
/// decoding at 3.250 s: the frame at byte 51234 is damaged".
class DecodingStopped : public std::runtime_error {
 public:
  /// `seconds` is the time in the file, `reason` what stopped it.
  DecodingStopped(const std::string& path, double seconds, const std::string& reason);
};

/// What a decoder throws for a file it finds no audio in: "'PATH' holds no
/// audio that can be decoded".
class NoAudio : public std::runtime_error {
 public:
  explicit NoAudio(const std::string& path);
};

/// What ChooseDecoder throws for a file ForeignFormat names, and a decoder
/// for a container whose audio the player does not play: "'PATH' is
/// FORMAT, which this player cannot play".
class ForeignContent : public std::runtime_error {
 public:
  ForeignContent(const std::string& path, const std::string& format);
};

}  // namespace audio
