// SPDX-License-Identifier: GPL-2.0-or-later
// segment_check: whether a recording holds exactly a segment of an audio file.
//
//   segment_check FILE START_FRAME FRAMES RECORDING.wav [--tolerance-frames N] [--sample-tolerance
//   N]
//
// Prints the finding as JSON; exits 0 when the start and the length are
// right (to within N frames, 0 by default) and every recorded frame equals
// the decode, 1 when not, 2 on a usage or read error.

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "segment_check.h"

namespace {

constexpr int kExact = 0;
constexpr int kNotExact = 1;
constexpr int kUsageError = 2;

struct Arguments {
  segment_check::Expectation expectation;
  std::int64_t toleranceFrames = 0;
};

Arguments Parse(const std::vector<std::string>& arguments) {
  std::vector<std::string> positional;
  Arguments parsed;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if ((argument == "--tolerance-frames" || argument == "--sample-tolerance") &&
        index + 1 < arguments.size()) {
      const int value = std::stoi(arguments[++index]);
      if (argument == "--tolerance-frames") {
        parsed.toleranceFrames = value;
      } else {
        parsed.expectation.sampleTolerance = value;
      }
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() != 4)
    throw std::invalid_argument("expected FILE START_FRAME FRAMES RECORDING");
  parsed.expectation.file = positional[0];
  parsed.expectation.startFrame = std::stoull(positional[1]);
  parsed.expectation.frames = std::stoull(positional[2]);
  parsed.expectation.recording = positional[3];
  return parsed;
}

}  // namespace

int main(int argc, char* argv[]) {
  try {
    const Arguments arguments = Parse(std::vector<std::string>(argv + 1, argv + argc));
    const segment_check::Finding finding = segment_check::Check(arguments.expectation);
    std::printf("%s\n", segment_check::ToJson(finding).c_str());
    return segment_check::Exact(finding, arguments.toleranceFrames) ? kExact : kNotExact;
  } catch (const std::exception& error) {
    std::fprintf(stderr,
                 "segment_check: %s\nusage: segment_check FILE START_FRAME FRAMES RECORDING.wav "
                 "[--tolerance-frames N] [--sample-tolerance N]\n",
                 error.what());
    return kUsageError;
  }
}
