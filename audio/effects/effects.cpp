// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <memory>
#include <vector>

#include "audio/effects/loudness/loudness_meter.h"
#include "audio/effects/tempo/exact_stretch.h"
#include "audio/effects/tempo/sound_touch_stretcher.h"
#include "audio/format/frames.h"
#include "audio/format/output_format.h"
#include "audio/signal/source.h"

namespace audio {
namespace {

constexpr std::size_t kMeasureBlockFrames = 16384;
// The highest sample a raise may reach: 0.1 dB below full scale, so that
// the conversion to 16 bits never has to clip, nor a converter after it.
constexpr double kHighestSample = 32767.0 / 32768.0 * 0.98855309465693886;  // × 10^(-0.1 / 20)

double FactorOfDecibels(double decibels) { return std::pow(10.0, decibels / 20.0); }
double DecibelsOfFactor(double factor) { return 20.0 * std::log10(factor); }

struct Measurement {
  double loudness = 0;
  /// Linear, of full scale.
  double truePeak = 0;
  double samplePeak = 0;
};

// One channel of interleaved stereo `samples`, alone.
void TakeChannel(std::span<const float> samples, unsigned channel, std::vector<float>& into) {
  into.resize(samples.size() / kOutputChannels);
  for (std::size_t frame = 0; frame < into.size(); ++frame)
    into[frame] = samples[frame * kOutputChannels + channel];
}

// The true peak of each channel, on a thread each, while the caller decodes
// the next block: libebur128 oversamples by 4 for it, which costs three
// times the decode and the loudness together, and it all comes before the
// first sound.
class TruePeaks {
 public:
  TruePeaks()
      : meters_{LoudnessMeter(LoudnessMeter::Measure::kTruePeak, 1),
                LoudnessMeter(LoudnessMeter::Measure::kTruePeak, 1)} {}
  // Waits for the threads without taking their failures: a failure that
  // matters has been thrown by Add or Highest already.
  ~TruePeaks() {
    for (auto& running : running_) {
      if (running.valid()) running.wait();
    }
  }
  TruePeaks(const TruePeaks&) = delete;
  TruePeaks& operator=(const TruePeaks&) = delete;

  // Measures `samples`, which must stay unchanged until the next call.
  void Add(std::span<const float> samples) {
    Wait();
    for (unsigned channel = 0; channel < kOutputChannels; ++channel) {
      running_[channel] = std::async(std::launch::async, [this, samples, channel] {
        TakeChannel(samples, channel, channels_[channel]);
        meters_[channel].Add(channels_[channel]);
      });
    }
  }

  double Highest() {
    Wait();
    return std::max(meters_[0].TruePeak(), meters_[1].TruePeak());
  }

 private:
  void Wait() {
    for (auto& running : running_) {
      if (running.valid()) running.get();
    }
  }

  std::array<LoudnessMeter, kOutputChannels> meters_;
  std::array<std::vector<float>, kOutputChannels> channels_;
  std::array<std::future<void>, kOutputChannels> running_;
};

// A decode of the segment, before it plays; the read position is back at
// `first` afterwards.
Measurement Measure(Source& source, std::uint64_t first, std::uint64_t frames, bool loudness,
                    const std::function<bool()>& interrupted) {
  std::optional<LoudnessMeter> meter;
  std::optional<TruePeaks> truePeaks;
  if (loudness) {
    meter.emplace(LoudnessMeter::Measure::kLoudness, kOutputChannels);
    truePeaks.emplace();
  }
  Measurement measurement;
  // Two blocks: one decoded while the true peaks of the other are measured.
  std::array<std::vector<float>, 2> blocks;
  for (auto& block : blocks) block.resize(kMeasureBlockFrames * kOutputChannels);
  std::size_t current = 0;
  for (std::uint64_t left = frames; left > 0 && !(interrupted && interrupted());) {
    std::vector<float>& block = blocks[current];
    current = 1 - current;
    const std::size_t read = source.ReadDecoded(
        block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kMeasureBlockFrames, left)));
    if (read == 0) break;
    left -= read;
    const auto samples = std::span<const float>(block).first(read * kOutputChannels);
    for (const float sample : samples)
      measurement.samplePeak =
          std::max(measurement.samplePeak, std::fabs(static_cast<double>(sample)));
    if (meter) meter->Add(samples);
    if (truePeaks) truePeaks->Add(samples);
  }
  if (meter) {
    measurement.loudness = meter->IntegratedLoudness();
    measurement.truePeak = truePeaks->Highest();
  }
  source.Seek(first);
  return measurement;
}

}  // namespace

// Only a raise can push the peak over, so a cut alone costs no decode.
double LevelOf(Source& source, std::uint64_t first, std::uint64_t frames, const Effects& effects,
               const std::function<bool()>& interrupted) {
  if (!effects.loudness && effects.gainDecibels <= 0) return effects.gainDecibels;
  const Measurement measured =
      Measure(source, first, frames, effects.loudness.has_value(), interrupted);
  double decibels = effects.gainDecibels;
  double ceiling = kHighestSample;
  double peak = measured.samplePeak;
  if (effects.loudness) {
    // Silence, or a segment too short to be gated, keeps its level.
    if (std::isfinite(measured.loudness)) decibels += *effects.loudness - measured.loudness;
    ceiling = std::min(ceiling, FactorOfDecibels(kNormalizedTruePeak));
    peak = std::max(peak, measured.truePeak);
  }
  if (peak > 0) decibels = std::min(decibels, DecibelsOfFactor(ceiling / peak));
  return decibels;
}

std::optional<double> StoredLevelOf(const StoredGain& stored, const Effects& effects) {
  if (!effects.replayGain || effects.loudness) return std::nullopt;
  GainAndPeak level = stored.track;
  if (*effects.replayGain == ReplayGain::kAlbum && stored.album.decibels) {
    level = stored.album;
    // The track's own peak is what the gain may clip in this file.
    if (stored.track.peak) level.peak = stored.track.peak;
  }
  if (!level.decibels) return std::nullopt;
  const double decibels = *level.decibels + effects.gainDecibels;
  return std::min(decibels, DecibelsOfFactor(kHighestSample / level.peak.value_or(1.0)));
}

namespace {

// The level, then the tempo, between the decoder and the source's Read.
class EffectStage final : public SignalStage {
 public:
  EffectStage(Source& source, std::uint64_t frames, double factor, double tempo)
      : source_(source), factor_(factor), left_(frames) {
    if (tempo != 1.0) {
      stretch_.emplace(
          std::make_unique<SoundTouchStretcher>(tempo),
          [this](float* buffer, std::size_t count) { return ReadLevelled(buffer, count); }, frames,
          tempo);
    }
  }

  std::size_t Read(float* buffer, std::size_t frames) override {
    return stretch_ ? stretch_->Read(buffer, frames) : ReadLevelled(buffer, frames);
  }

 private:
  std::size_t ReadLevelled(float* buffer, std::size_t frames) {
    const std::size_t read = source_.ReadDecoded(
        buffer, static_cast<std::size_t>(std::min<std::uint64_t>(frames, left_)));
    left_ -= read;
    if (factor_ != 1.0) {
      for (float& sample : std::span(buffer, read * kOutputChannels))
        sample = static_cast<float>(static_cast<double>(sample) * factor_);
    }
    return read;
  }

  Source& source_;
  double factor_;
  std::uint64_t left_;
  std::optional<ExactStretch> stretch_;
};

}  // namespace

std::uint64_t ApplyLevelAndTempo(Source& source, std::uint64_t frames, double decibels,
                                 double tempo) {
  source.Process(std::make_unique<EffectStage>(source, frames, FactorOfDecibels(decibels), tempo));
  return StretchedFrames(frames, tempo);
}

}  // namespace audio
