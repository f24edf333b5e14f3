// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/effects/effects.h"
#include "audio/signal/source.h"
#include "request/ticks.h"

namespace audio {

/// The error of a start at or beyond the end of a source of `length`
/// frames: std::out_of_range "the start (12.000 s) lies at or beyond the end
/// of the file (10.000 s)".
std::out_of_range StartBeyondEnd(std::uint64_t start, std::uint64_t length);

/// Opens the file at `path` (a path's bytes) with the decoder its content
/// calls for, read position at output frame `first`. The opener throws
/// StartBeyondEnd when `first` lies at or beyond the end, and what
/// OpenDecoder throws.
SourceOpener OpenerAt(const std::string& path, std::uint64_t first);

/// `open`, with the read position of what it opens at output frame `first`:
/// throws StartBeyondEnd as OpenerAt's opener does.
SourceOpener OpenerAt(SourceOpener open, std::uint64_t first);

/// A segment ready to be played: what SegmentQueue::Enqueue takes.
struct PreparedSegment {
  /// At the segment's first frame, through its effects.
  std::unique_ptr<Source> source;
  /// Opens it again as `source` is (for a segment that waits its turn).
  SourceOpener open;
  /// Its frames as the effects make them; empty: to the source's end.
  std::optional<std::uint64_t> frames;
};

/// The one setting up of a segment for both modes: the `frames` frames
/// (empty: to the end) of `source`, whose read position is at frame
/// `first`, played through `effects`. Bypassed effects leave the source
/// and the length as given. Otherwise the frames there are (a stretch of a
/// length past the end would be made up with silence) are measured for
/// their level (see LevelOf; the measurement ends early once `interrupted`
/// returns true), changed in level and tempo, and the frames become
/// StretchedFrames of them; `open` then opens sources set up the same way,
/// without measuring again. The measurement opens the file again with
/// `another` (empty: with `open`) to decode a part of its own (LevelOf's
/// openAnother). A level the file states (StoredLevelOf) at tempo 1 is
/// applied without counting the frames there: the frames stay as given.
/// The measurement's other parts run on `threads`, as MeasureLevel's do. Throws what
/// LevelOf and ApplyLevelAndTempo throw.
PreparedSegment PrepareSegment(std::unique_ptr<Source> source, SourceOpener open,
                               std::uint64_t first, std::optional<std::uint64_t> frames,
                               const Effects& effects,
                               const std::function<bool()>& interrupted = {},
                               const SourceOpener& another = {}, WaitingThreads* threads = nullptr);

/// The segment of a request, in the request's own units: the file at `path`
/// (a path's bytes) from `start` for `playTime` (0: to the end of the file),
/// each to the nearest output frame, through `effects`; a segment that would
/// run past the end ends with the file. The file is opened at once, so that
/// one that cannot be played is refused here, and its level measured;
/// `open` opens it again set up the same way, for a segment that waits its
/// turn. Throws what OpenerAt's opener and PrepareSegment throw.
PreparedSegment PrepareRequestedSegment(const std::string& path, request::Ticks start,
                                        std::chrono::milliseconds playTime, const Effects& effects);

}  // namespace audio
