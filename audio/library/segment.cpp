// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/segment.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "audio/format/frames.h"
#include "audio/format/output_format.h"

namespace audio {
namespace {

std::string SecondsText(std::uint64_t frames) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.3f s", static_cast<double>(frames) / kOutputRate);
  return text.data();
}

}  // namespace

std::out_of_range StartBeyondEnd(std::uint64_t start, std::uint64_t length) {
  return std::out_of_range("the start (" + SecondsText(start) +
                           ") lies at or beyond the end of the file (" + SecondsText(length) + ")");
}

SourceOpener OpenerAt(const std::string& path, std::uint64_t first) {
  return OpenerAt([path] { return std::make_unique<Source>(OpenDecoder(path)); }, first);
}

SourceOpener OpenerAt(SourceOpener open, std::uint64_t first) {
  return [open = std::move(open), first] {
    std::unique_ptr<Source> source = open();
    // The source tells a start past the end without the length, which only
    // the message needs.
    if (!source->Seek(first)) throw StartBeyondEnd(first, source->Length());
    return source;
  };
}

PreparedSegment PrepareSegment(std::unique_ptr<Source> source, SourceOpener open,
                               std::uint64_t first, std::optional<std::uint64_t> frames,
                               const Effects& effects, const std::function<bool()>& interrupted,
                               const SourceOpener& another, WaitingThreads* threads) {
  // A stated gain replaces the measurement; a file that states none plays
  // as without --replaygain.
  const std::optional<double> stored = StoredLevelOf(source->Gains(), effects);
  Effects applied = effects;
  applied.replayGain.reset();
  if (stored) applied.gainDecibels = *stored;
  if (applied.Bypassed()) return {std::move(source), std::move(open), frames};
  // A stated level alone needs neither a decode nor the segment's length,
  // which can cost a decode of the file's tail before the first sound.
  const bool levelOnly = stored && effects.tempo == 1.0;
  std::uint64_t segment = frames.value_or(std::numeric_limits<std::uint64_t>::max());
  // A measurement of a segment of given frames counts those the file holds
  // as it decodes them: the length (an MP3's costs a scan of the whole
  // file) is then not needed before the first sound.
  const bool counted = !stored && applied.Measured() && frames;
  const auto clip = [&] {
    const std::uint64_t left = source->Length() - std::min(first, source->Length());
    segment = std::min(segment, left);
  };
  if (!levelOnly && !counted) clip();
  MeasuredLevel level = stored ? MeasuredLevel{*stored, {}, {}}
                               : MeasureLevel(*source, first, segment, applied, interrupted,
                                              another ? another : open, threads);
  if (counted) {
    if (level.frames)
      segment = *level.frames;
    else
      clip();
  }
  const double decibels = level.decibels;
  const double tempo = effects.tempo;
  const std::uint64_t stretched =
      ApplyLevelAndTempo(*source, segment, decibels, tempo, std::move(level.decoded));
  SourceOpener reopen;
  if (open) {
    reopen = [plain = std::move(open), segment, decibels, tempo] {
      std::unique_ptr<Source> opened = plain();
      ApplyLevelAndTempo(*opened, segment, decibels, tempo);
      return opened;
    };
  }
  return {std::move(source), std::move(reopen), levelOnly ? frames : std::optional(stretched)};
}

PreparedSegment PrepareRequestedSegment(const std::string& path, request::Ticks start,
                                        std::chrono::milliseconds playTime,
                                        const Effects& effects) {
  const std::uint64_t first = FramesOfTicks(start);
  std::optional<std::uint64_t> frames;
  if (playTime.count() != 0) frames = FramesOfMilliseconds(playTime);
  SourceOpener open = OpenerAt(path, first);
  std::unique_ptr<Source> source = open();
  return PrepareSegment(std::move(source), std::move(open), first, frames, effects);
}

}  // namespace audio
