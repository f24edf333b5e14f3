// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Comparisons of the player's decoders with each format's own decoder
// (flac, mpg123, oggdec, opusdec), run as programs on fixtures that Debian's
// encoders (lame, oggenc, opusenc, flac, sox) make at test time.
namespace decoding_test {

/// Interleaved float frames at one rate and channel count.
struct Signal {
  unsigned rate = 0;
  unsigned channels = 0;
  std::vector<float> samples;
  std::uint64_t Frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

/// Whether `program` is on PATH.
bool HasProgram(const std::string& program);

/// Runs `command` through /bin/sh with standard output and error sent to
/// /dev/null; throws std::runtime_error naming it when it exits non-zero.
void RunCommand(const std::string& command);

/// `text` quoted for /bin/sh.
std::string ShellQuoted(const std::string& text);

/// Runs ffmpeg, quiet and overwriting, with `arguments` (its inputs and
/// options) and `output` last; throws as RunCommand.
void Ffmpeg(const std::string& arguments, const std::string& output);

/// The message of what opening `path` with the player's choice of decoder
/// throws, or "(opened)".
std::string OpenError(const std::string& path);

/// The largest difference of a sample of `own` from `expected`; infinite
/// when their lengths differ.
double LargestDifference(const std::vector<float>& own, const std::vector<float>& expected);

/// Every frame of a WAV file (a reference decoder's output), as the
/// player's own WAV decoder reads it (bit-exact for PCM).
Signal ReadWav(const std::string& path);

/// Every frame the player's decoder for `path` delivers, at the file's own
/// rate and channel count (the first part's, for a file of several parts).
Signal DecodeOwn(const std::string& path);

/// How `own` lines up with `reference` (same channel count).
struct Alignment {
  /// Frames by which `own` lags `reference`: own frame f + lag holds
  /// reference frame f (negative: own starts late, frames were lost).
  std::int64_t lag = 0;
  /// own.Frames() - reference.Frames().
  std::int64_t lengthDifference = 0;
  /// The largest difference of a sample over the overlap, at `lag`.
  double largestDifference = 0;
};

/// Finds the lag within ±`reach` frames that best matches the two signals'
/// first channel (least squared difference over a window of signal), and
/// compares them at it.
Alignment Align(const Signal& own, const Signal& reference, std::int64_t reach = 4096);

}  // namespace decoding_test

namespace decoding_test {

/// Every frame of each part of the signal the player's decoder for `path`
/// delivers (Decoder::PartCount), each at its own rate and channel count.
std::vector<Signal> DecodeParts(const std::string& path);

/// Expects `own` to be `reference`: the same rate and channel count, lag 0,
/// the same length, and no sample further than `tolerance` from it.
void ExpectSameDecode(const Signal& own, const Signal& reference, double tolerance = 0.0);

}  // namespace decoding_test
