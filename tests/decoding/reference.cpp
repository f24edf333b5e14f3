// SPDX-License-Identifier: GPL-2.0-or-later
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "test_files.h"

namespace decoding_test {
namespace {

// Frames compared for each candidate lag.
constexpr std::int64_t kWindowFrames = 8192;

// Rate and channel count are read from the decoder before its samples are drained, so the returned
// samples are interleaved at those values.
Signal Decode(audio::Decoder& decoder) {
  Signal signal;
  signal.rate = decoder.Rate();
  signal.channels = decoder.Channels();
  signal.samples = ReadToEnd(decoder);
  return signal;
}

// The first frame of `signal` from which a window holds something louder
// than the fade-in of an encoder, so that the lag is found on real signal.
std::int64_t FirstLoudFrame(const Signal& signal) {
  const std::int64_t frames = static_cast<std::int64_t>(signal.Frames());
  for (std::int64_t frame = 0; frame < frames; ++frame) {
    // Only channel 0 is tested, against a fixed level of 0.05, so a loud sound on another channel
    // alone does not count.
    if (std::fabs(signal.samples[static_cast<std::size_t>(frame) * signal.channels]) > 0.05f) {
      return frame;
    }
  }
  // A reference that never passes the level falls back to frame 0, so alignment still runs on the
  // quiet start.
  return 0;
}

// Channel 0 of `signal` at `frame`; silence outside it.
double FirstChannelAt(const Signal& signal, std::int64_t frame) {
  // Frames outside the signal read as 0, so a lag that pushes the window past either end compares
  // against silence instead of reading outside the vector.
  if (frame < 0 || frame >= static_cast<std::int64_t>(signal.Frames())) return 0.0;
  return static_cast<double>(signal.samples[static_cast<std::size_t>(frame) * signal.channels]);
}

// The sum covers kWindowFrames frames from `first`, with `own` shifted by `lag`: for first 100 and
// lag 3, own frames 103 to 8294 meet reference frames 100 to 8291.
double SquaredDifference(const Signal& own, const Signal& reference, std::int64_t first,
                         std::int64_t lag) {
  double sum = 0;
  for (std::int64_t frame = first; frame < first + kWindowFrames; ++frame) {
    const double difference = FirstChannelAt(own, frame + lag) - FirstChannelAt(reference, frame);
    sum += difference * difference;
  }
  return sum;
}

}  // namespace

bool HasProgram(const std::string& program) {
  // `command -v` exits 0 only when it finds the program; the name goes to the shell unquoted.
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void RunCommand(const std::string& command) {
  // Output is discarded, so the exception names only the command.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

double LargestDifference(const std::vector<float>& own, const std::vector<float>& expected) {
  // Infinity fails any finite tolerance check the caller makes.
  if (own.size() != expected.size()) return INFINITY;
  double largest = 0;
  for (std::size_t sample = 0; sample < own.size(); ++sample)
    largest = std::max(largest, std::fabs(static_cast<double>(own[sample] - expected[sample])));
  return largest;
}

void Ffmpeg(const std::string& arguments, const std::string& output) {
  // Only `output` is quoted here; paths inside `arguments` must be quoted by the caller.
  RunCommand("ffmpeg -v error -y " + arguments + " " + ShellQuoted(output));
}

std::string OpenError(const std::string& path) {
  try {
    // The opened decoder is discarded at once; only whether opening throws matters.
    audio::OpenDecoder(path);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(opened)";
}

Signal ReadWav(const std::string& path) {
  auto decoder = audio::OpenDecoder(path);
  return Decode(*decoder);
}

Signal DecodeOwn(const std::string& path) {
  auto decoder = audio::OpenDecoder(path);
  return Decode(*decoder);
}

Alignment Align(const Signal& own, const Signal& reference, std::int64_t reach) {
  if (own.channels != reference.channels) throw std::invalid_argument("channel counts differ");
  // The window starts where the reference first gets loud, and that start is shared by every lag
  // tried.
  const std::int64_t first = FirstLoudFrame(reference);
  Alignment alignment;
  double best = std::numeric_limits<double>::infinity();
  // With the default reach of 4096 this tries 8193 lags. The strict comparison keeps the most
  // negative of equally good lags.
  for (std::int64_t lag = -reach; lag <= reach; ++lag) {
    const double difference = SquaredDifference(own, reference, first, lag);
    if (difference < best) {
      best = difference;
      alignment.lag = lag;
    }
  }
  // The length difference does not depend on the chosen lag.
  alignment.lengthDifference =
      static_cast<std::int64_t>(own.Frames()) - static_cast<std::int64_t>(reference.Frames());
  // Every channel is compared, not just channel 0. Reference frames whose shifted position falls
  // outside `own` are skipped, so without any overlap the largest difference stays 0.
  for (std::int64_t frame = 0; frame < static_cast<std::int64_t>(reference.Frames()); ++frame) {
    const std::int64_t at = frame + alignment.lag;
    if (at < 0 || at >= static_cast<std::int64_t>(own.Frames())) continue;
    for (unsigned channel = 0; channel < own.channels; ++channel) {
      const double difference = std::fabs(static_cast<double>(
          own.samples[static_cast<std::size_t>(at) * own.channels + channel] -
          reference.samples[static_cast<std::size_t>(frame) * reference.channels + channel]));
      alignment.largestDifference = std::max(alignment.largestDifference, difference);
    }
  }
  return alignment;
}

}  // namespace decoding_test

namespace decoding_test {

std::vector<Signal> DecodeParts(const std::string& path) {
  auto decoder = audio::OpenDecoder(path);
  std::vector<Signal> parts;
  for (std::size_t part = 0; part < decoder->PartCount(); ++part) {
    // The part is selected before Decode reads rate and channels, which gives each part its own
    // values.
    decoder->SelectPart(part);
    parts.push_back(Decode(*decoder));
  }
  return parts;
}

void ExpectSameDecode(const Signal& own, const Signal& reference, double tolerance) {
  // A failed ASSERT returns from this function, so mismatched signals never reach Align, which
  // throws on differing channel counts.
  ASSERT_EQ(own.rate, reference.rate);
  ASSERT_EQ(own.channels, reference.channels);
  const auto alignment = Align(own, reference);
  EXPECT_EQ(alignment.lag, 0);
  EXPECT_EQ(alignment.lengthDifference, 0);
  EXPECT_LE(alignment.largestDifference, tolerance);
}

}  // namespace decoding_test
