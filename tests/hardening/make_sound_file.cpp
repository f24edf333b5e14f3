// Writes a short test signal with libsndfile, in the formats the player
// reads through libsndfile and libvorbisfile:
//
//   make_sound_file FORMAT RATE CHANNELS FRAMES OUTPUT
//
// FORMAT is wav, flac, ogg (Vorbis), opus or aiff. Channel c of frame n is a
// sine of 220 × (c + 1) Hz at half scale, so every channel is distinct.

#include <sndfile.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>
#include <string_view>
#include <vector>

namespace {

struct FormatName {
  std::string_view name;
  int format;
};

constexpr FormatName kFormats[] = {
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
};

std::optional<int> FormatFor(std::string_view name) {
  for (const FormatName& entry : kFormats) {
    if (entry.name == name) return entry.format;
  }
  return std::nullopt;
}

std::optional<long> Number(std::string_view text) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

struct SoundFileCloser {
  void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};

int Fail(const char* message) {
  std::fprintf(stderr, "make_sound_file: %s\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Fail("usage: make_sound_file wav|flac|ogg|opus|aiff RATE CHANNELS FRAMES OUTPUT");
  const auto format = FormatFor(argv[1]);
  const auto rate = Number(argv[2]);
  const auto channels = Number(argv[3]);
  const auto frames = Number(argv[4]);
  if (!format || !rate || !channels || !frames) return Fail("bad format, rate, channel count or frame count");

  SF_INFO info{};
  info.samplerate = static_cast<int>(*rate);
  info.channels = static_cast<int>(*channels);
  info.format = *format;
  std::unique_ptr<SNDFILE, SoundFileCloser> file(sf_open(argv[5], SFM_WRITE, &info));
  if (!file) {
    std::fprintf(stderr, "make_sound_file: cannot write '%s': %s\n", argv[5], sf_strerror(nullptr));
    return 1;
  }
  const auto channelCount = static_cast<std::size_t>(*channels);
  std::vector<float> frame(channelCount);
  for (long index = 0; index < *frames; ++index) {
    for (std::size_t channel = 0; channel < channelCount; ++channel) {
      const double phase = 2.0 * std::numbers::pi * 220.0 * static_cast<double>(channel + 1) *
                           static_cast<double>(index) / static_cast<double>(*rate);
      frame[channel] = static_cast<float>(0.5 * std::sin(phase));
    }
    if (sf_writef_float(file.get(), frame.data(), 1) != 1) return Fail(sf_strerror(file.get()));
  }
  return 0;
}
