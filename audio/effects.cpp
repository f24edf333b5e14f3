// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/loudness/loudness_meter.h"
#include "audio/output_format.h"
#include "audio/source.h"
#include "audio/tempo/exact_stretch.h"
#include "audio/tempo/sound_touch_stretcher.h"

namespace audio {
namespace {

constexpr std::size_t kMeasureBlockFrames = 4096;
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

// A decode of the segment, before it plays; the read position is back at
// `first` afterwards.
Measurement Measure(Source& source, std::uint64_t first, std::uint64_t frames, bool loudness,
                    const std::function<bool()>& interrupted) {
  std::optional<LoudnessMeter> meter;
  if (loudness) meter.emplace();
  Measurement measurement;
  std::vector<float> block(kMeasureBlockFrames * kOutputChannels);
  for (std::uint64_t left = frames; left > 0 && !(interrupted && interrupted());) {
    const std::size_t read = source.ReadDecoded(
        block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kMeasureBlockFrames, left)));
    if (read == 0) break;
    left -= read;
    const auto samples = std::span(block).first(read * kOutputChannels);
    for (const float sample : samples)
      measurement.samplePeak = std::max(measurement.samplePeak, std::fabs(double{sample}));
    if (meter) meter->Add(samples);
  }
  if (meter) {
    measurement.loudness = meter->IntegratedLoudness();
    measurement.truePeak = meter->TruePeak();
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
        sample = static_cast<float>(double{sample} * factor_);
    }
    return read;
  }

  Source& source_;
  double factor_;
  std::uint64_t left_;
  std::optional<ExactStretch> stretch_;
};

}  // namespace

std::uint64_t StretchedFrames(std::uint64_t frames, double tempo) {
  if (tempo == 1.0) return frames;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) / tempo));
}

std::uint64_t ApplyEffects(Source& source, std::uint64_t first, std::uint64_t frames,
                           const Effects& effects, const std::function<bool()>& interrupted) {
  if (effects.Bypassed()) return frames;
  return ApplyLevelAndTempo(source, frames, LevelOf(source, first, frames, effects, interrupted),
                            effects.tempo);
}

std::uint64_t ApplyLevelAndTempo(Source& source, std::uint64_t frames, double decibels,
                                 double tempo) {
  source.Process(std::make_unique<EffectStage>(source, frames, FactorOfDecibels(decibels), tempo));
  return StretchedFrames(frames, tempo);
}

}  // namespace audio
