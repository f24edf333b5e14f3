// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/signal/source.h"
#include "fixtures.h"

namespace decoding_test {

/// A directory of its own for the fixtures of one test process.
/// Removed when the process exits.
inline const std::string& TestDirectory() {
  // A plain array outlives every static object, so the removal at exit can
  // still read it.
  static char pattern[] = "/tmp/veskar-decoding-XXXXXX";
  static const std::string directory = [] {
    if (::mkdtemp(pattern) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(pattern); });
    return std::string(pattern);
  }();
  return directory;
}

/// The path of `name` in TestDirectory().
inline std::string PathOf(const std::string& name) { return TestDirectory() + "/" + name; }

/// Writes the fixture of `recipe` under `name` once per process; returns its path.
inline std::string Fixture(const std::string& name, const fixtures::FixtureRecipe& recipe) {
  static std::map<std::string, std::string> written;
  auto found = written.find(name);
  if (found != written.end()) return found->second;
  const std::string path = PathOf(name);
  fixtures::WriteFixture(path, recipe);
  return written.emplace(name, path).first->second;
}

/// The largest difference of a sample of `block` from the same sample of
/// `whole`, interleaved frames of `channels` channels of which `block`
/// begins at frame `first`.
inline float LargestDifferenceAt(std::span<const float> block, std::span<const float> whole,
                                 std::uint64_t first, std::size_t channels) {
  const std::span<const float> expected = whole.subspan(first * channels, block.size());
  float largest = 0;
  for (std::size_t sample = 0; sample < block.size(); ++sample)
    largest = std::max(largest, std::abs(block[sample] - expected[sample]));
  return largest;
}

/// What a read after a seek gave: the frames read, and the largest
/// difference of a sample from the same frames of the whole signal.
struct ReadAfterSeek {
  std::uint64_t frames = 0;
  float largestDifference = 0;
};

/// Seeks `reader` (an audio::Decoder or audio::Source) to frame `first` and
/// reads up to `frames` frames of `channels` channels, compared with
/// `whole`, every frame it delivers from its start.
template <typename Reader>
ReadAfterSeek SeekAndRead(Reader& reader, std::uint64_t first, std::size_t frames,
                          std::span<const float> whole, std::size_t channels) {
  reader.Seek(first);
  std::vector<float> block(frames * channels);
  const std::size_t got = reader.Read(block.data(), frames);
  return {got, LargestDifferenceAt(std::span(block).first(got * channels), whole, first, channels)};
}

/// Every frame `decoder` delivers from its current position to the end.
inline std::vector<float> ReadToEnd(audio::Decoder& decoder) {
  std::vector<float> frames;
  std::vector<float> block(4096 * decoder.Channels());
  while (const std::size_t got = decoder.Read(block.data(), 4096)) {
    frames.insert(frames.end(), block.begin(),
                  block.begin() + static_cast<long>(got * decoder.Channels()));
  }
  return frames;
}

/// Every stereo frame `source` delivers from its current position to the end.
inline std::vector<float> ReadAll(audio::Source& source) {
  std::vector<float> frames;
  std::vector<float> block(3000 * 2);
  while (const std::size_t got = source.Read(block.data(), 3000)) {
    frames.insert(frames.end(), block.begin(), block.begin() + static_cast<long>(got * 2));
  }
  return frames;
}

}  // namespace decoding_test
