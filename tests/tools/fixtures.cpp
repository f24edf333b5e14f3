// SPDX-License-Identifier: GPL-2.0-or-later
#include "fixtures.h"

#include <sndfile.h>

#include <array>
#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "audio/format/sample_conversion.h"

namespace fixtures {
namespace {

// Frames generated and written per step, so memory stays at one block whatever the fixture's
// length.
constexpr std::uint64_t kBlockFrames = 65536;

struct FormatInfo {
  std::string_view name;
  Format format;
  // libsndfile's major format OR'ed with its subtype; SixteenBit reads the subtype back out.
  int sndfile_format;
  int bitrate_mode;  // -1: not set
};

// Shared by InfoOf and FormatNamed. The two VBR MP3 entries encode identically; WriteFixture
// post-processes only the no-Xing one.
constexpr std::array<FormatInfo, 8> kFormats = {{
    {"wav", Format::kWav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, -1},
    {"flac", Format::kFlac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, -1},
    {"aiff", Format::kAiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, -1},
    {"ogg", Format::kOggVorbis, SF_FORMAT_OGG | SF_FORMAT_VORBIS, -1},
    {"opus", Format::kOpus, SF_FORMAT_OGG | SF_FORMAT_OPUS, -1},
    {"mp3-cbr", Format::kMp3Cbr, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
     SF_BITRATE_MODE_CONSTANT},
    {"mp3-vbr", Format::kMp3Vbr, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
     SF_BITRATE_MODE_VARIABLE},
    {"mp3-vbr-noxing", Format::kMp3VbrNoXing, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
     SF_BITRATE_MODE_VARIABLE},
}};

// Linear search over the table; a Format absent from kFormats is a logic error.
const FormatInfo& InfoOf(Format format) {
  for (const FormatInfo& info : kFormats) {
    if (info.format == format) return info;
  }
  throw std::logic_error("unknown fixture format");
}

// Deterministic, block by block: the state carries the noise generator and
// the low-pass filter across blocks.
class SignalGenerator {
 public:
  // The noise state is derived from the seed by a multiply and add, so each seed gives its own
  // noise. filtered_ keeps one filter memory per channel, starting at zero.
  explicit SignalGenerator(const FixtureRecipe& recipe)
      : spec_(recipe), state_(recipe.seed * 2654435761u + 1), filtered_(recipe.channels, 0.0) {}

  void Next(float* out, std::uint64_t frames) {
    // frame_ advances across calls, so Next(n) twice yields the same frames as Next(2n) once:
    // block-by-block encoding matches FixtureSignal.
    for (std::uint64_t i = 0; i < frames; ++i, ++frame_) {
      for (unsigned c = 0; c < spec_.channels; ++c) out[i * spec_.channels + c] = Sample(c);
    }
  }

 private:
  float Sample(unsigned channel) {
    if (spec_.signal == Signal::kTones) {
      return static_cast<float>(ToneValue(channel, static_cast<double>(frame_) / spec_.rate));
    }
    if (spec_.signal == Signal::kEveryValue) {
      // Frame 0 gives −32,768 / 32,768 = −1 in channel 0 and 0 in channel 1, matching the header's
      // formula.
      const auto value =
          static_cast<long>((frame_ + 32768 * std::uint64_t{channel}) % 65536) - 32768;
      return static_cast<float>(value) / 32768.0F;
    }
    // A 64-bit linear congruential step. Its high bits are scaled to a uniform value centred on
    // zero. The channels draw in turn from the one state, which is why they differ.
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    const double white = static_cast<double>(state_ >> 11) / 9007199254740992.0 - 0.5;
    // One pole near 8 kHz at 44.1 kHz: lossy encoders keep what remains.
    filtered_[channel] += 0.6 * (white - filtered_[channel]);
    return static_cast<float>(filtered_[channel] * 1.6);
  }

  FixtureRecipe spec_;
  std::uint64_t state_;
  std::vector<double> filtered_;
  std::uint64_t frame_ = 0;
};

// Lets the unique_ptr in Encode close the file on every exit, the throws included.
struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

bool SixteenBit(const FormatInfo& format) {
  // Masks off the major format so that only the sample encoding is compared.
  return (format.sndfile_format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
}

// libsndfile's own float writer scales by 32,767, its readers by 32,768:
// 16-bit samples are written as integers, so that they read back as the
// signal.
sf_count_t WriteBlock(SNDFILE* file, const FormatInfo& format, const std::vector<float>& block,
                      std::uint64_t frames) {
  if (!SixteenBit(format))
    return sf_writef_float(file, block.data(), static_cast<sf_count_t>(frames));
  std::vector<std::int16_t> samples(block.size());
  // Rounding to integers here keeps a value of k / 32,768 stored as exactly k.
  audio::ConvertToSixteenBit(block, samples);
  return sf_writef_short(file, samples.data(), static_cast<sf_count_t>(frames));
}

void Encode(const std::string& path, const FixtureRecipe& recipe) {
  const FormatInfo& format = InfoOf(recipe.format);
  SF_INFO info{};
  info.samplerate = static_cast<int>(recipe.rate);
  info.channels = static_cast<int>(recipe.channels);
  info.format = format.sndfile_format;
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_WRITE, &info));
  // With no handle yet, sf_strerror(nullptr) reports why the open failed.
  if (!file) throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(nullptr));
  // Only the MP3 entries set a mode; the other formats keep libsndfile's default.
  if (format.bitrate_mode >= 0) {
    int mode = format.bitrate_mode;
    sf_command(file.get(), SFC_SET_BITRATE_MODE, &mode, sizeof mode);
  }
  SignalGenerator generator(recipe);
  std::vector<float> block(kBlockFrames * recipe.channels);
  for (std::uint64_t done = 0; done < recipe.frames;) {
    const std::uint64_t count = std::min(kBlockFrames, recipe.frames - done);
    generator.Next(block.data(), count);
    // A short write counts as a failure.
    if (WriteBlock(file.get(), format, block, count) != static_cast<sf_count_t>(count)) {
      throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(file.get()));
    }
    done += count;
  }
}

// Removes the first MPEG frame when it is a Xing/Info frame, leaving a VBR
// stream whose length only a scan of all frames can tell.
void StripXingFrame(const std::string& path) {
  std::string bytes = ReadBytes(path);
  // The second search starts 4 bytes on, past this frame's header, to find where the next frame
  // begins.
  const std::size_t start = bytes.find("\xFF\xFB");
  if (start == std::string::npos) throw std::runtime_error("no MPEG frame in '" + path + "'");
  const std::size_t next = bytes.find("\xFF\xFB", start + 4);
  const std::size_t tag = bytes.find("Xing", start);
  // The tag must lie inside the first frame, before the next one starts; otherwise the file is
  // rejected.
  if (next == std::string::npos || tag == std::string::npos || tag > next) {
    throw std::runtime_error("no Xing frame in '" + path + "'");
  }
  // Removes exactly the first frame's bytes from start to next and keeps anything before start.
  bytes.erase(start, next - start);
  WriteBytes(path, bytes);
}

}  // namespace

double ToneValue(unsigned channel, double seconds) {
  double sum = 0;
  for (int k = 1; k <= 3; ++k) {
    // Harmonics k = 1..3 of 110 × (channel + 2) Hz, each shifted by 7k Hz. Channel 0 sounds 227,
    // 454 and 681 Hz; channel 1 sounds 337, 674 and 1,011 Hz.
    sum += std::sin(2 * std::numbers::pi * (110.0 * k * (channel + 2) + 7.0 * k) * seconds);
  }
  // Three unit sines divided by 6 stay within [−0.5, 0.5].
  return sum / 6.0;
}

std::vector<float> FixtureSignal(const FixtureRecipe& recipe) {
  std::vector<float> signal(recipe.frames * recipe.channels);
  // A fresh generator on each call, so the result matches what Encode writes for the same recipe.
  SignalGenerator(recipe).Next(signal.data(), recipe.frames);
  return signal;
}

void WriteFixture(const std::string& path, const FixtureRecipe& recipe) {
  Encode(path, recipe);
  // Runs after Encode has returned, when its unique_ptr has already closed the file.
  if (recipe.format == Format::kMp3VbrNoXing) StripXingFrame(path);
}

std::optional<Format> FormatNamed(std::string_view name) {
  for (const FormatInfo& info : kFormats) {
    if (info.name == name) return info.format;
  }
  return std::nullopt;
}

std::optional<Signal> SignalNamed(std::string_view name) {
  if (name == "noise") return Signal::kNoise;
  if (name == "tones") return Signal::kTones;
  if (name == "every-value") return Signal::kEveryValue;
  return std::nullopt;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read '" + path + "'");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A single check after writing catches a failed open as well, since a stream that failed to open
  // stays failed.
  if (!out) throw std::runtime_error("cannot write '" + path + "'");
}

}  // namespace fixtures
