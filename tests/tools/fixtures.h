// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

/// Encodings a fixture can be written in.
enum class Format {
  kWav,           ///< WAV, 16-bit PCM.
  kFlac,          ///< FLAC, 16-bit.
  kAiff,          ///< AIFF, 16-bit PCM.
  kOggVorbis,     ///< Ogg Vorbis.
  kOpus,          ///< Ogg Opus (8, 12, 16, 24 or 48 kHz only).
  kMp3Cbr,        ///< MPEG layer III, constant bitrate, LAME/Info header.
  kMp3Vbr,        ///< MPEG layer III, variable bitrate, Xing/LAME header.
  kMp3VbrNoXing,  ///< As kMp3Vbr with the Xing frame removed.
};

/// Signals a fixture can carry.
enum class Signal {
  kNoise,  ///< Low-passed pseudo-random noise, different in each channel.
  kTones,  ///< A few sines, different in each channel.
  /// Every 16-bit value in turn, as value / 32,768: frame f holds
  /// (f + 32,768 c) mod 65,536 - 32,768 in channel c, so that the first
  /// channel starts at -32,768 and the second at 0.
  kEveryValue,
};

struct FixtureRecipe {
  Format format = Format::kWav;
  unsigned rate = 44100;
  unsigned channels = 2;
  std::uint64_t frames = 44100;
  Signal signal = Signal::kNoise;
  std::uint32_t seed = 1;
};

/// The value of channel `channel` of the Signal::kTones signal at time
/// `seconds`, at any rate.
double ToneValue(unsigned channel, double seconds);

/// The signal a fixture of `recipe` is encoded from: interleaved float frames
/// in [-0.5, 0.5] ([-1, 1) for Signal::kEveryValue), the same for every call.
std::vector<float> FixtureSignal(const FixtureRecipe& recipe);

/// Encodes the signal of `recipe` into `path` with libsndfile's writers,
/// a block at a time (so an hour's file needs little memory); a 16-bit
/// format holds the signal's values × 32,768, rounded, so that a value of
/// k / 32,768 is stored as k. Throws std::runtime_error on failure.
void WriteFixture(const std::string& path, const FixtureRecipe& recipe);

/// Format by its name: wav, flac, aiff, ogg, opus, mp3-cbr, mp3-vbr,
/// mp3-vbr-noxing.
std::optional<Format> FormatNamed(std::string_view name);
/// Signal by its name: noise, tones, every-value.
std::optional<Signal> SignalNamed(std::string_view name);

/// The whole content of `path`.
std::string ReadBytes(const std::string& path);
/// Replaces the content of `path` with `bytes`.
void WriteBytes(const std::string& path, const std::string& bytes);

}  // namespace fixtures
