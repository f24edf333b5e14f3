// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "audio/output/output.h"
#include "fixtures.h"
#include "segment_check.h"

// What the tests of the outputs share: a noise fixture with its frames as
// the player hands them over, writing them as the player's channel does,
// what a recording heard of them, a wait for what a server shows, and a
// socket no server listens on.
namespace output_play {

/// A noise fixture on disk and its frames as the player hands them over
/// (16-bit, stereo).
struct Noise {
  std::string path;
  std::vector<std::int16_t> samples;

  std::uint64_t Frames() const { return samples.size() / audio::kOutputChannels; }
  /// The samples from frame `frame` to the end.
  std::span<const std::int16_t> From(std::uint64_t frame) const {
    return std::span(samples).subspan(static_cast<std::size_t>(frame) * audio::kOutputChannels);
  }
};

/// Writes the fixture of `recipe` (stereo, at the output's rate) to `path`
/// and decodes it as the player does. Throws std::runtime_error when it
/// cannot be written or read.
Noise MakeNoise(const std::string& path, const fixtures::FixtureRecipe& recipe);

/// What a playing thread saw.
struct Played {
  std::uint64_t written = 0;
  std::chrono::steady_clock::time_point firstWrite;
  bool interrupted = false;
};

/// Writes `samples` a block at a time, as the player's channel does, until
/// all are written or `interruption` (by default one nobody raises) is
/// raised.
Played WriteAll(audio::output::Output& output, std::span<const std::int16_t> samples,
                const audio::output::Interruption& interruption = audio::output::Interruption());

/// segment_check's finding on whether `recording` holds the first `frames`
/// of `file`.
segment_check::Finding Heard(const std::string& file, std::uint64_t frames,
                             const std::string& recording);

/// What `print` returns once it holds `text`, or what it returned last
/// after 3 s: a server shows a new stream or property a moment later.
std::string PrintedOnceItShows(const std::function<std::string()>& print, const std::string& text);

/// Leaves a Unix socket file at `path` that nobody listens on, as a server
/// that died leaves it. Throws std::system_error when it cannot be made.
void MakeDeadSocket(const std::string& path);

}  // namespace output_play
