// SPDX-License-Identifier: GPL-2.0-or-later
// Measures a recording of the player for the effects' end-to-end tests,
// printing one line of JSON:
//
//   effects_check stretch RECORDING.wav OFFLINE.wav
//     where the sound begins and ends in the recording (the first and last
//     frame at least -54 dBFS), the held tone's frequency in the middle
//     half (from the first to the last rising zero crossing of the left
//     channel, smoothed over 5 samples), and how the first and last 50 ms
//     correlate (normalized, at the best lag within ±1 ms) with those of
//     OFFLINE.wav, the segment stretched by another program
//   effects_check level RECORDING.wav
//     its integrated loudness (LUFS), true peak (dBTP), highest sample and
//     how many samples sit at either end of the 16-bit range
#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr std::size_t kEdgeFrames = kRate / 20;
constexpr int kLagFrames = kRate / 1000;
constexpr int kSoundThreshold = 64;

struct Wav {
  std::vector<short> samples;  // interleaved stereo
  std::size_t Frames() const { return samples.size() / 2; }
  double Left(std::size_t frame) const {
    return frame < Frames() ? samples[2 * frame] / 32768.0 : 0.0;
  }
};

Wav Read(const char* path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr || info.channels != 2) {
    std::fprintf(stderr, "effects_check: %s is no stereo WAV\n", path);
    std::exit(1);
  }
  Wav wav;
  wav.samples.resize(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_short(file, wav.samples.data(), info.frames);
  sf_close(file);
  return wav;
}

double Correlation(const Wav& a, std::size_t atA, const Wav& b, std::size_t atB) {
  double best = -1;
  for (int lag = -kLagFrames; lag <= kLagFrames; ++lag) {
    double product = 0, energyA = 0, energyB = 0;
    for (std::size_t i = 0; i < kEdgeFrames; ++i) {
      const double x = a.Left(atA + i);
      const long shifted = static_cast<long>(atB + i) + lag;
      const double y = shifted < 0 ? 0.0 : b.Left(static_cast<std::size_t>(shifted));
      product += x * y;
      energyA += x * x;
      energyB += y * y;
    }
    if (energyA > 0 && energyB > 0) best = std::max(best, product / std::sqrt(energyA * energyB));
  }
  return best;
}

double Frequency(const Wav& wav, std::size_t first, std::size_t last) {
  std::vector<double> smooth;
  for (std::size_t frame = first; frame + 5 <= last; ++frame) {
    double sum = 0;
    for (std::size_t i = 0; i < 5; ++i) sum += wav.Left(frame + i);
    smooth.push_back(sum / 5);
  }
  // Rising crossings with hysteresis, timed where the line between the two
  // samples around zero crosses it.
  double firstCrossing = -1, lastCrossing = -1;
  long cycles = -1;
  bool armed = false;
  for (std::size_t i = 1; i < smooth.size(); ++i) {
    if (smooth[i] < -0.05) armed = true;
    if (armed && smooth[i - 1] < 0 && smooth[i] >= 0) {
      const double at = static_cast<double>(i - 1) + smooth[i - 1] / (smooth[i - 1] - smooth[i]);
      if (firstCrossing < 0) firstCrossing = at;
      lastCrossing = at;
      ++cycles;
      armed = false;
    }
  }
  return cycles > 0 ? kRate * static_cast<double>(cycles) / (lastCrossing - firstCrossing) : 0;
}

int Stretch(const char* recordingPath, const char* offlinePath) {
  const Wav recording = Read(recordingPath);
  const Wav offline = Read(offlinePath);
  std::size_t first = 0, last = 0;
  bool found = false;
  for (std::size_t i = 0; i < recording.samples.size(); ++i) {
    if (std::abs(recording.samples[i]) >= kSoundThreshold) {
      if (!found) first = i / 2;
      found = true;
      last = i / 2;
    }
  }
  if (!found) {
    std::printf("{\"frames\":0}\n");
    return 0;
  }
  const std::size_t frames = last - first + 1;
  const std::size_t end = std::min(frames, offline.Frames());
  std::printf(
      "{\"first\":%zu,\"frames\":%zu,\"frequency\":%.3f,\"head_correlation\":%.4f,"
      "\"tail_correlation\":%.4f}\n",
      first, frames, Frequency(recording, first + frames / 4, first + 3 * frames / 4),
      Correlation(recording, first, offline, 0),
      Correlation(recording, first + frames - kEdgeFrames, offline, end - kEdgeFrames));
  return 0;
}

int Level(const char* path) {
  const Wav recording = Read(path);
  ebur128_state* state = ebur128_init(2, kRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_short(state, recording.samples.data(), recording.Frames());
  double loudness = 0, peak = 0;
  ebur128_loudness_global(state, &loudness);
  for (unsigned channel = 0; channel < 2; ++channel) {
    double channelPeak = 0;
    ebur128_true_peak(state, channel, &channelPeak);
    peak = std::max(peak, channelPeak);
  }
  ebur128_destroy(&state);
  int highest = 0;
  std::size_t atLimit = 0;
  for (const short sample : recording.samples) {
    highest = std::max(highest, std::abs(int{sample}));
    if (sample == 32767 || sample == -32768) ++atLimit;
  }
  std::printf("{\"loudness\":%.3f,\"true_peak\":%.3f,\"highest\":%d,\"at_limit\":%zu}\n", loudness,
              20 * std::log10(std::max(peak, 1e-12)), highest, atLimit);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "stretch" && argc == 4) return Stretch(argv[2], argv[3]);
  if (command == "level" && argc == 3) return Level(argv[2]);
  std::fprintf(stderr,
               "usage: effects_check stretch RECORDING.wav OFFLINE.wav\n"
               "       effects_check level RECORDING.wav\n");
  return 2;
}
