// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/access/buffered_reader.h"
#include "audio/decoders/mpeg/mpeg_header.h"

namespace audio {

/// Where the frames of an MPEG audio stream start, found by reading only
/// their headers.
struct MpegFrameIndex {
  /// Byte offset of every `step`-th frame, from frame 0.
  std::vector<off_t> offsets;
  /// Frames between two offsets.
  unsigned step = 0;
  /// Frames in the stream (found so far, while a scan is under way).
  std::uint64_t frames = 0;
  /// Decoded frames per MPEG frame.
  unsigned samplesPerFrame = 0;
  /// Byte offset of the first frame of another sampling rate, layer or
  /// version that starts a stream of its own, where this one ends.
  std::optional<std::uint64_t> formatChange;
};

/// Follows the chain of frame headers from the frame at byte `first`, as far
/// as it is asked to: to the end of the file, a trailing tag or a change of
/// format (a chain of frames of another rate, layer or version; a change of
/// channel count goes on), or to
/// a break in the chain (damage), where resynchronising is better left to the
/// decoder itself.
class MpegFrameScanner {
 public:
  /// Reads through `reader`, which must outlive the scanner.
  MpegFrameScanner(BufferedReader& reader, std::uint64_t first, unsigned step);

  /// Scans on until the index holds at least `frames` frames or the chain
  /// ends or breaks.
  void ScanTo(std::uint64_t frames);
  /// Whether the chain has ended (cleanly or not): the index is complete.
  bool Finished() const { return finished_; }
  /// Whether the chain broke before its end (or holds no frame at all).
  bool Broken() const { return broken_; }
  /// The frames found so far.
  const MpegFrameIndex& Index() const { return index_; }

 private:
  void Finish(bool broken);

  BufferedReader& reader_;
  std::optional<MpegHeader> stream_;
  MpegFrameIndex index_;
  std::uint64_t offset_;
  bool finished_ = false;
  bool broken_ = false;
};

/// The Xing or Info tag of a frame of `stream`'s bitrate, padded or not,
/// that ends at byte `end` of `reader`, where the frame that precedes the
/// first frame of audio stands. Nothing when there is none.
std::optional<XingTag> XingTagBefore(BufferedReader& reader, std::uint64_t end,
                                     const MpegHeader& stream);

/// The header of the last frame before byte `end` read through `reader`:
/// the frame that ends there or is cut short by it, after a frame of its
/// stream that ends where it begins (within the last two frames' bytes).
/// Nothing when the bytes there hold no such pair.
std::optional<MpegHeader> LastFrameHeader(BufferedReader& reader, std::uint64_t end);

/// Where the frames of a stream of constant bitrate start, computed from
/// their number instead of scanned: every frame has the first one's header
/// but for its padding bit, which follows the bitrate's cycle (see
/// PaddingCycle), so that frame n lies at first + n / cycle × the cycle's
/// bytes + the bytes of the frames before n in its cycle.
///
/// Only the frames read are known to keep to it, those between are taken on
/// trust: the number given to a frame found where the layout puts it is
/// wrong only when the frames before it hold a whole frame's worth of padding
/// more or less than the cycle gives (hundreds of frames off the cycle),
/// while the first frames, the frames there and the end of the stream keep
/// to it all the same.
class MpegConstantLayout {
 public:
  /// Learns the layout of the stream whose first frame (after any Xing or
  /// Info frame) is at byte `first` and whose last ends at byte `end`, from
  /// two cycles of frames (at least 32) read through `reader`. Nothing
  /// unless they keep to one and `end` falls on a frame boundary of it;
  /// nor when the frame right before `first` is a Xing frame (written for
  /// variable bitrates) or an Info frame that counts other than that many
  /// frames.
  static std::optional<MpegConstantLayout> Learn(BufferedReader& reader, std::uint64_t first,
                                                 std::uint64_t end);

  /// The frames in the stream.
  std::uint64_t Frames() const { return frames_; }
  /// The byte offset of frame `frame`.
  std::uint64_t Offset(std::uint64_t frame) const;
  /// Whether frames `from` to `to` (both included, before Frames()) are
  /// where the layout puts them, with its header and padding, as read
  /// through `reader` (its position stays where it is).
  bool Holds(BufferedReader& reader, std::uint64_t from, std::uint64_t to) const;

 private:
  MpegConstantLayout(const MpegHeader& header, std::uint64_t first)
      : header_(header), first_(first) {}
  bool LearnCycle(BufferedReader& reader);
  bool CountFramesTo(std::uint64_t end);
  bool Padded(std::uint64_t frame) const { return padded_[frame % padded_.size()]; }

  MpegHeader header_;
  std::uint64_t first_;
  std::uint64_t frames_ = 0;
  // The padding of one cycle's frames, and the offset of each from the
  // cycle's start, its length last.
  std::vector<bool> padded_;
  std::vector<std::uint64_t> cycleOffsets_;
};

}  // namespace audio
