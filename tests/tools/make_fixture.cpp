// SPDX-License-Identifier: GPL-2.0-or-later
// Writes one audio fixture for shell tests and benchmarks:
//   make_fixture PATH FORMAT RATE CHANNELS SECONDS [noise|tones|every-value] [SEED]
// FORMAT: wav, flac, aiff, ogg, opus, mp3-cbr, mp3-vbr, mp3-vbr-noxing.
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "fixtures.h"

int main(int argc, char** argv) {
  if (argc < 6 || argc > 8) {
    std::fprintf(
        stderr,
        "usage: make_fixture PATH FORMAT RATE CHANNELS SECONDS [noise|tones|every-value] [SEED]\n");
    return 2;
  }
  try {
    fixtures::FixtureRecipe recipe;
    const auto format = fixtures::FormatNamed(argv[2]);
    const auto signal = fixtures::SignalNamed(argc > 6 ? argv[6] : "noise");
    if (!format || !signal) {
      std::fprintf(stderr, "make_fixture: unknown format or signal\n");
      return 2;
    }
    recipe.format = *format;
    recipe.signal = *signal;
    recipe.rate = static_cast<unsigned>(std::stoul(argv[3]));
    recipe.channels = static_cast<unsigned>(std::stoul(argv[4]));
    recipe.frames = static_cast<std::uint64_t>(std::llround(std::stod(argv[5]) * recipe.rate));
    if (argc > 7) recipe.seed = static_cast<std::uint32_t>(std::stoul(argv[7]));
    fixtures::WriteFixture(argv[1], recipe);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_fixture: %s\n", error.what());
    return 1;
  }
  return 0;
}
