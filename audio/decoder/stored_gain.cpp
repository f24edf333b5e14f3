// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoder/stored_gain.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace audio {
namespace {

// Gains and peaks beyond these are damage, not levels.
constexpr double kFarthestDecibels = 64.0;
constexpr double kHighestPeak = 64.0;
// Opus states its gains relative to −23 LUFS, ReplayGain to −18 LUFS.
constexpr double kOpusToReplayGain = 5.0;
// Divides the integer of an R128 tag, counted in 1/256 dB, into decibels.
constexpr double kQ78 = 256.0;

// Strips spaces and tabs at both ends, and NUL bytes at the end only, so " -6.5 dB\0" becomes
// "-6.5 dB".
std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (blank(text.back()) || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

// Compares byte by byte through toupper on unsigned char, so "db" matches "dB"; texts of different
// lengths never match.
bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// A plain decimal number: sign, digits, an optional fraction; no exponent,
// no "inf" or "nan".
std::optional<double> Decimal(std::string_view text) {
  // The sign is taken off here because from_chars refuses a leading '+'; a lone sign leaves empty
  // text, which fails below.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // This check keeps out exponents, "inf", "nan" and inner blanks; text such as "." or "1.2.3"
  // passes it but fails from_chars or leaves bytes unconsumed.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.';
      })) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// R128 gains: a decimal integer in 1/256 dB.
std::optional<double> OpusDecibels(std::string_view text) {
  // "-1280" gives -1280 / 256 = -5 dB, plus 5 for the ReplayGain reference, so 0 dB; values
  // outside the signed 16-bit range are refused.
  text = Trimmed(text);
  std::int32_t value = 0;
  const char* first = text.data();
  if (!text.empty() && text.front() == '+') ++first;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < -32768 ||
      value > 32767) {
    return std::nullopt;
  }
  return value / kQ78 + kOpusToReplayGain;
}

// The first usable value wins: a field already set is kept, and a nullopt leaves an empty field
// empty for a later source.
void Take(std::optional<double>& field, std::optional<double> value) {
  if (!field) field = value;
}

}  // namespace

// Fills only the four levels this one lacks from `other`.
void StoredGain::Complete(const StoredGain& other) {
  Take(track.decibels, other.track.decibels);
  Take(track.peak, other.track.peak);
  Take(album.decibels, other.album.decibels);
  Take(album.peak, other.album.peak);
}

// Takes an optional "dB" suffix in any case, blanks allowed before it: "-7.25 dB" gives -7.25, and
// anything beyond ±64 gives nullopt.
std::optional<double> ParseDecibels(std::string_view text) {
  text = Trimmed(text);
  if (text.size() >= 2 && SameWord(text.substr(text.size() - 2), "dB")) {
    text = Trimmed(text.substr(0, text.size() - 2));
  }
  const auto value = Decimal(text);
  if (!value || std::fabs(*value) > kFarthestDecibels) return std::nullopt;
  return value;
}

// A peak must be above 0 and at most 64, so "0" or "-0.5" gives nullopt.
std::optional<double> ParsePeak(std::string_view text) {
  const auto value = Decimal(Trimmed(text));
  if (!value || *value <= 0 || *value > kHighestPeak) return std::nullopt;
  return value;
}

// Keys match ignoring case and outer blanks. R128 keys fill the same track and album decibels as
// the ReplayGain keys, so whichever is taken first stays, and unknown keys are ignored.
void TakeGainField(std::string_view key, std::string_view value, StoredGain& gain) {
  key = Trimmed(key);
  if (SameWord(key, "REPLAYGAIN_TRACK_GAIN")) {
    Take(gain.track.decibels, ParseDecibels(value));
  } else if (SameWord(key, "REPLAYGAIN_TRACK_PEAK")) {
    Take(gain.track.peak, ParsePeak(value));
  } else if (SameWord(key, "REPLAYGAIN_ALBUM_GAIN")) {
    Take(gain.album.decibels, ParseDecibels(value));
  } else if (SameWord(key, "REPLAYGAIN_ALBUM_PEAK")) {
    Take(gain.album.peak, ParsePeak(value));
  } else if (SameWord(key, "R128_TRACK_GAIN")) {
    Take(gain.track.decibels, OpusDecibels(value));
  } else if (SameWord(key, "R128_ALBUM_GAIN")) {
    Take(gain.album.decibels, OpusDecibels(value));
  }
}

// Splits at the first '=', so the value may hold more of them, as in "REPLAYGAIN_TRACK_PEAK=0.98";
// a comment without '=' is ignored.
void TakeGainComment(std::string_view comment, StoredGain& gain) {
  const auto equals = comment.find('=');
  if (equals == std::string_view::npos) return;
  TakeGainField(comment.substr(0, equals), comment.substr(equals + 1), gain);
}

}  // namespace audio
