#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/buffered_reader.h"

namespace audio {

/// Where the frames of an MPEG audio stream start, found by reading only
/// their headers.
struct MpegFrameIndex {
  /// Byte offset of every `step`-th frame, from frame 0.
  std::vector<off_t> offsets;
  /// Frames between two offsets.
  unsigned step = 0;
  /// Frames in the stream.
  std::uint64_t frames = 0;
  /// Decoded frames per MPEG frame.
  unsigned samples_per_frame = 0;
  /// Byte offset of the first frame of another sampling rate, layer or
  /// channel count, where the stream is taken to end.
  std::optional<std::uint64_t> format_change;
};

/// Follows the chain of frame headers from the frame at byte `first` to the
/// end of the file, a trailing tag or a change of format (a chain of frames
/// of another rate, layer or channel count). Returns nothing when the chain
/// breaks before that (damage), since resynchronising is then better left
/// to the decoder itself.
std::optional<MpegFrameIndex> ScanMpegFrames(BufferedReader& reader, std::uint64_t first,
                                             unsigned step);

}  // namespace audio
