// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace audio {

struct PreparedSegment;
struct QueuedSegment;

/// A closed range of whole numbers an option or a field accepts.
struct WholeRange {
  std::uint32_t lowest;
  std::uint32_t highest;
  /// What the values are, for error messages: "a whole number from 1 to 100".
  std::string_view text;
  /// `value` when it is a whole number inside the range; nothing otherwise.
  constexpr std::optional<std::uint32_t> Whole(double value) const {
    if (!(value >= lowest && value <= highest)) return std::nullopt;
    const auto whole = static_cast<std::uint32_t>(value);
    if (static_cast<double>(whole) != value) return std::nullopt;
    return whole;
  }
};

/// How many times a segment plays: 1 to 100.
inline constexpr WholeRange kRepeatRange{1, 100, "a whole number from 1 to 100"};
/// The silence between two repetitions, in ms: 0 to a minute.
inline constexpr WholeRange kGapRange{0, 60'000, "a whole number of ms from 0 to 60000"};

/// A segment played several times on one open output, with silence between.
struct Repetition {
  /// The times it plays (kRepeatRange); 1 plays it once, as without.
  std::uint32_t count = 1;
  /// The silence between two repetitions in ms (kGapRange): GapFrames of
  /// it, never stretched by a tempo.
  std::uint32_t gapMilliseconds = 0;
  friend bool operator==(const Repetition&, const Repetition&) = default;
};

/// The output frames of a gap of `milliseconds`: to the nearest frame, halves
/// to even, exact in integers (as a request's milliseconds).
std::uint64_t GapFrames(std::uint32_t milliseconds);

/// What one of the queue entries of RepeatedSegments is.
struct RepeatedPart {
  /// The repetition it is (1 to the count), or for a gap the one it comes before.
  std::uint32_t repetition = 1;
  /// Whether it is the silence before that repetition.
  bool gap = false;
};

/// The entries of a SegmentQueue that play `segment` `repetition.count`
/// times, frame for frame each, with GapFrames of silence before every
/// repetition but the first (none when it has no frames): repetition 1 plays
/// `segment.source` (or opens one when it is empty), the others are opened
/// by `segment.open` shortly before they play, as a queued segment is.
/// `token` gives each entry's token, in order. Throws std::logic_error for
/// a segment of several repetitions that has no `open`.
std::vector<QueuedSegment> RepeatedSegments(
    PreparedSegment segment, const Repetition& repetition,
    const std::function<std::uint64_t(const RepeatedPart&)>& token);

}  // namespace audio
