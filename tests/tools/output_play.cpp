// SPDX-License-Identifier: GPL-2.0-or-later
#include "output_play.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "audio/decoding/decoder_choice.h"
#include "audio/format/sample_conversion.h"
#include "audio/signal/source.h"

namespace output_play {

constexpr std::size_t kChannels = audio::kOutputChannels;

// Writes the fixture, then reads it back through a Source, so the samples are the converted stereo
// that the player path would produce.
Noise MakeNoise(const std::string& path, const fixtures::FixtureRecipe& recipe) {
  fixtures::WriteFixture(path, recipe);
  audio::Source source(audio::OpenDecoder(path));
  std::vector<float> decoded(static_cast<std::size_t>(recipe.frames) * kChannels);
  // Read can return fewer frames than the recipe's count, so the vector is cut to the frames
  // actually delivered.
  decoded.resize(source.Read(decoded.data(), static_cast<std::size_t>(recipe.frames)) * kChannels);
  Noise noise{path, std::vector<std::int16_t>(decoded.size())};
  audio::ConvertToSixteenBit(decoded, noise.samples);
  return noise;
}

Played WriteAll(audio::output::Output& output, std::span<const std::int16_t> samples,
                const audio::output::Interruption& interruption) {
  Played played;
  const std::uint64_t frames = samples.size() / kChannels;
  // Writes chunks of at most BlockFrames, checking the interruption before each one. firstWrite is
  // stamped just before the first chunk only.
  while (played.written < frames && !interruption.Raised()) {
    const std::uint64_t count =
        std::min<std::uint64_t>(output.BlockFrames(), frames - played.written);
    if (played.written == 0) played.firstWrite = std::chrono::steady_clock::now();
    played.written +=
        output.Write(samples.subspan(played.written * kChannels, count * kChannels), &interruption);
  }
  played.interrupted = interruption.Raised();
  return played;
}

segment_check::Finding Heard(const std::string& file, std::uint64_t frames,
                             const std::string& recording) {
  // Checks the whole file from frame 0 against the recording.
  return segment_check::Check({file, 0, frames, recording, 1});
}

std::string PrintedOnceItShows(const std::function<std::string()>& print, const std::string& text) {
  using Clock = std::chrono::steady_clock;
  std::string printed;
  // Calls print every 20 ms for up to 3 s. The last output is returned whether or not the text
  // ever appeared, so callers must check it themselves.
  for (const Clock::time_point until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    printed = print();
    if (printed.find(text) != std::string::npos) break;
  }
  return printed;
}

void MakeDeadSocket(const std::string& path) {
  const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most size − 1 bytes leaves the last byte of the zero-initialised address as the
  // terminator; longer paths are cut short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const int bound = bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  // Closing leaves the socket file bound on disk with no socket behind it.
  close(descriptor);
  if (bound != 0) throw std::system_error(error, std::generic_category(), "cannot bind " + path);
}

}  // namespace output_play
