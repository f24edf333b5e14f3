// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/access/huge_pages.h"
#include "audio/decoder/stored_gain.h"

namespace audio {

class Source;
class WaitingThreads;

/// Opens a segment's source, read position at the segment's first frame.
/// Throws what opening and seeking throw.
using SourceOpener = std::function<std::unique_ptr<Source>()>;

/// A closed range of values an effect accepts.
struct EffectRange {
  double lowest;
  double highest;
  /// What the values are, for error messages: "a factor from 0.25 to 4".
  std::string_view text;
  constexpr bool Contains(double value) const { return value >= lowest && value <= highest; }
};

/// Tempo factors: 0.25 (four times as long) to 4.
inline constexpr EffectRange kTempoRange{0.25, 4.0, "a factor from 0.25 to 4"};
/// Level changes in dB.
inline constexpr EffectRange kGainRange{-60.0, 24.0, "dB from -60 to 24"};
/// Loudness targets in LUFS.
inline constexpr EffectRange kLoudnessRange{-70.0, -5.0, "LUFS from -70 to -5"};
/// The loudness target of a normalization that names none: the usual level
/// for speech, in LUFS.
inline constexpr double kDefaultLoudness = -16.0;
/// The highest true peak a normalization lets through, in dBTP.
inline constexpr double kNormalizedTruePeak = -1.0;

/// Which of the gains a file states --replaygain applies: the track's,
/// or the album's (the track's where the file states no album gain).
enum class ReplayGain { kTrack, kAlbum };

/// The words that name the ReplayGain modes (--replaygain=WORD, the serve
/// mode's "replaygain" field); nothing for any other.
constexpr std::optional<ReplayGain> ReplayGainNamed(std::string_view word) {
  if (word == "track") return ReplayGain::kTrack;
  if (word == "album") return ReplayGain::kAlbum;
  return std::nullopt;
}

/// What is done to a segment's signal between the decoder and the output.
struct Effects {
  /// Played this many times as fast, the pitch kept (kTempoRange).
  double tempo = 1.0;
  /// A level change in dB (kGainRange); added to the normalization's.
  double gainDecibels = 0.0;
  /// The integrated loudness (EBU R 128) to bring the segment to, in LUFS.
  std::optional<double> loudness;
  /// The gain the file states to apply (with gainDecibels added), unless a
  /// loudness is asked for, which measures instead.
  std::optional<ReplayGain> replayGain;

  /// Whether the signal passes unchanged: no stage is set up at all.
  bool Bypassed() const { return tempo == 1.0 && gainDecibels == 0.0 && !loudness && !replayGain; }
  /// Whether the segment is decoded for its level before it plays (see
  /// LevelOf): for a loudness or a raise.
  bool Measured() const { return loudness.has_value() || gainDecibels > 0.0; }
  friend bool operator==(const Effects&, const Effects&) = default;
};

/// The level change in dB that `effects` come to for the `frames` frames
/// of `source` from its read position `first`: their gain, plus what
/// reaches the loudness asked for, held back so that the peak stays below
/// full scale, and for a loudness the true peak at or below
/// kNormalizedTruePeak. Decodes those frames (and the read position is back
/// at `first` afterwards) when a loudness is asked for or the gain is
/// positive; stops early once `interrupted` returns true (for a playback
/// that is being stopped). With `openAnother` (which opens the same file
/// again, at any read position) a segment of two seconds or more is decoded
/// in two parts at once, the second by a source of its own. Throws
/// std::runtime_error when libebur128 cannot be loaded ("cannot load
/// libebur128.so.1: REASON"), and what opening and reading throw (the first
/// part's failure first).
double LevelOf(Source& source, std::uint64_t first, std::uint64_t frames, const Effects& effects,
               const std::function<bool()>& interrupted = {}, const SourceOpener& openAnother = {});

/// Decoded stereo frames kept while a segment is measured, to be played:
/// megabytes filled at once, in huge pages.
using DecodedFrames = std::vector<float, HugePageAllocator<float>>;

/// A segment's level change, and the frames its measurement decoded first.
struct MeasuredLevel {
  /// As LevelOf gives it, in dB.
  double decibels = 0.0;
  /// The segment's first frames as the source decoded them while they were
  /// measured (stereo, 2 × frames floats; what ReadDecoded gave): the
  /// source's read position is right after them. Empty: it is at the
  /// segment's first frame.
  DecodedFrames decoded;
  /// The frames the source holds of the segment (its frames, or fewer where
  /// the source ends first), as the measurement found them reading to the
  /// end or the source's end; nothing when nothing was measured or the
  /// measurement ended early.
  std::optional<std::uint64_t> frames;
};

/// As LevelOf, but `frames` may reach past the source's end (the frames
/// there are measured, and counted in MeasuredLevel::frames), and the
/// first frames the measurement decoded are handed on
/// (for ApplyLevelAndTempo) instead of decoded again: the source's read
/// position is after them, not back at `first`. Nothing is decoded, and
/// nothing handed on, when LevelOf decodes nothing; frames are handed on
/// only when the segment is at most 30 s long and its first part was
/// measured to its end. The parts after the first are measured on
/// `threads` (StartMeasurementThreads'), or, without them, on threads
/// started as needed. Throws what LevelOf throws.
MeasuredLevel MeasureLevel(Source& source, std::uint64_t first, std::uint64_t frames,
                           const Effects& effects, const std::function<bool()>& interrupted = {},
                           const SourceOpener& openAnother = {}, WaitingThreads* threads = nullptr);

/// Starts the threads a measurement (MeasureLevel's) runs its parts on
/// beside the caller's, ahead of it: a thread started while another thread
/// loads a library (the sound server's client library, as the device
/// opens) waits for that loading to end, one started earlier does not.
std::unique_ptr<WaitingThreads> StartMeasurementThreads();

/// Loads now what LevelOf needs for `effects` (libebur128 for a
/// loudness), so that it cannot wait for another thread's loading of a
/// library later. Throws as LevelOf does when it cannot be loaded.
void LoadMeasurement(const Effects& effects);

/// The level change in dB that `effects` come to with the gains a file
/// states, `stored`, applied as `effects.replayGain` asks: the stated gain
/// plus `effects.gainDecibels`, held back so that the stated peak stays
/// 0.1 dB below full scale (a file that states no peak is taken to peak at
/// full scale: a raise is then held to -0.1 dB in all). Nothing when no
/// stored gain is asked for, a loudness is (it measures instead), or the
/// file states no gain: then LevelOf decides. Decodes nothing.
std::optional<double> StoredLevelOf(const StoredGain& stored, const Effects& effects);

/// Makes `source` give its next `frames` frames changed in level by
/// `decibels`, then played `tempo` times as fast; the first of them are
/// `decoded` (stereo floats, as ReadDecoded gave them: MeasuredLevel's)
/// and the rest read from the source. Returns how many frames Read then
/// gives: StretchedFrames(frames, tempo). Throws std::runtime_error when
/// SoundTouch is needed and cannot be loaded ("cannot load
/// libSoundTouchDll.so.1: REASON").
std::uint64_t ApplyLevelAndTempo(Source& source, std::uint64_t frames, double decibels,
                                 double tempo, DecodedFrames decoded = {});

}  // namespace audio
