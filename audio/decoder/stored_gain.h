// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <optional>
#include <string_view>

namespace audio {

/// A level a file states for itself: the ReplayGain gain that brings it to
/// the ReplayGain reference (−18 LUFS), and the highest sample it holds.
struct GainAndPeak {
  /// dB to apply.
  std::optional<double> decibels;
  /// Linear, of full scale (1 is full scale); above 0 when stated.
  std::optional<double> peak;
  friend bool operator==(const GainAndPeak&, const GainAndPeak&) = default;
};

/// The gains a file states for its track and for the album it belongs to,
/// read when the decoder opens it (nothing measured).
struct StoredGain {
  GainAndPeak track;
  GainAndPeak album;

  /// Whether the file states no gain at all.
  bool Empty() const { return !track.decibels && !album.decibels; }
  /// Takes from `other` what this leaves unstated.
  void Complete(const StoredGain& other);
  friend bool operator==(const StoredGain&, const StoredGain&) = default;
};

/// Reads a decimal dB value as taggers write it ("-6.50 dB", "+3.2",
/// "-7 db"): a sign, digits with an optional fraction, an optional "dB",
/// blanks around. Nothing for anything else or beyond ±64 dB.
std::optional<double> ParseDecibels(std::string_view text);

/// Reads a peak ("0.988212"): a decimal number above 0 and at most 64.
std::optional<double> ParsePeak(std::string_view text);

/// Takes the field `key` (any case) with `value` into `gain` when it is one
/// of ReplayGain's (REPLAYGAIN_TRACK_GAIN, REPLAYGAIN_TRACK_PEAK,
/// REPLAYGAIN_ALBUM_GAIN, REPLAYGAIN_ALBUM_PEAK), or one of Opus's
/// R128_TRACK_GAIN and R128_ALBUM_GAIN (a Q7.8 integer in dB relative to
/// −23 LUFS, taken 5 dB higher to the ReplayGain reference). A field
/// already taken is kept: the first one stated counts.
void TakeGainField(std::string_view key, std::string_view value, StoredGain& gain);

/// As TakeGainField, for a Vorbis comment "KEY=VALUE".
void TakeGainComment(std::string_view comment, StoredGain& gain);

}  // namespace audio
