#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/buffered_reader.h"
#include "audio/mpeg_header.h"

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
  unsigned samples_per_frame = 0;
  /// Byte offset of the first frame of another sampling rate, layer or
  /// channel count, where the stream is taken to end.
  std::optional<std::uint64_t> format_change;
};

/// Follows the chain of frame headers from the frame at byte `first`, as far
/// as it is asked to: to the end of the file, a trailing tag or a change of
/// format (a chain of frames of another rate, layer or channel count), or to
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

/// Scans the whole chain (see MpegFrameScanner); nothing when it breaks.
std::optional<MpegFrameIndex> ScanMpegFrames(BufferedReader& reader, std::uint64_t first,
                                             unsigned step);

}  // namespace audio
