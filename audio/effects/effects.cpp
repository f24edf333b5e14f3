// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/effects.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <vector>

#include "audio/access/processors.h"
#include "audio/effects/loudness/gated_loudness.h"
#include "audio/effects/loudness/loudness_meter.h"
#include "audio/effects/tempo/exact_stretch.h"
#include "audio/effects/tempo/sound_touch_stretcher.h"
#include "audio/effects/waiting_threads.h"
#include "audio/format/frames.h"
#include "audio/format/output_format.h"
#include "audio/signal/source.h"

namespace audio {
namespace {

constexpr std::size_t kMeasureBlockFrames = 16384;
// The highest sample a raise may reach: 0.1 dB below full scale, so that
// the conversion to 16 bits never has to clip, nor a converter after it.
constexpr double kHighestSample = 32767.0 / 32768.0 * 0.98855309465693886;  // × 10^(-0.1 / 20)

// A segment is measured in parts, each on a thread of its own with a source
// of its own: decoding and the loudness filter are most of what the first
// sound waits for. Two at most; one where the process has two processors
// or fewer.
constexpr unsigned kMostParts = 2;
// On two processors or fewer, the parts and the device's opening beside
// them take longer than one part alone: measured, 3 to 4 ms on two.
constexpr unsigned kFewestProcessorsForParts = 2;
constexpr std::uint64_t kShortestPart = kOutputRate;
// libebur128 closes a gating block of 400 ms every 100 ms, counted from the
// first frame it is given: a part after the first begins on that grid and
// is given the 300 ms before it too, so that the parts' blocks together are
// the blocks one meter would have closed.
constexpr std::uint64_t kGatingStep = (kOutputRate + 5) / 10;
constexpr std::uint64_t kLeadIn = 3 * kGatingStep;
// A part after the first opens a source and decodes its lead-in before it
// measures, and the first starts at once: the first takes this many gating
// steps (0.5 s) more than an even share, so that both end together.
constexpr std::uint64_t kFirstPartHeadStart = 5;
// Segments up to this length are kept decoded while they are measured, so
// that the true peak (libebur128 oversamples by 4 for it, which costs three
// times the decode and the loudness together) is measured only where it can
// matter; longer ones are measured for it as they are decoded. 10.6 MB.
constexpr std::uint64_t kKeptFrames = 30 * kOutputRate;
// The true peak of the kept frames is looked for chunk by chunk.
constexpr std::size_t kPeakChunkFrames = 1024;
// libebur128's oversampling (a 49-tap Hann-windowed sinc, 4 phases) makes no
// value larger than this times the largest of the 13 samples around it (the
// sum of a phase's taps' magnitudes, 1.8642 for the middle phase, rounded
// up); a chunk whose neighbourhood stays below the limit by this much has
// no true peak above it.
constexpr double kOversamplingGain = 1.87;
// Frames measured around a chunk of interest, so that the oversampling has
// its taps filled with the signal there.
constexpr std::size_t kOversamplingContext = 16;

double FactorOfDecibels(double decibels) { return std::pow(10.0, decibels / 20.0); }
double DecibelsOfFactor(double factor) { return 20.0 * std::log10(factor); }

double PeakOf(std::span<const float> samples) {
  double peak = 0;
  for (const float sample : samples) peak = std::max(peak, std::fabs(static_cast<double>(sample)));
  return peak;
}

// One part's decode: frames [begin, end) of the segment, measured for
// its loudness when `loudness` is true (for its peaks always).
class PartMeasurement {
 public:
  PartMeasurement(Source& source, std::uint64_t begin, std::uint64_t end, bool keep, bool loudness,
                  const std::function<bool()>& interrupted) {
    std::vector<float> block;
    if (keep)
      kept_.resize(static_cast<std::size_t>(end - begin) * kOutputChannels);
    else
      block.resize(kMeasureBlockFrames * kOutputChannels);
    if (loudness) {
      loudness_ = std::make_unique<GatedLoudness>();
      // Frames not kept are measured for their true peak as they pass.
      if (!keep)
        truePeak_ =
            std::make_unique<LoudnessMeter>(LoudnessMeter::Measure::kTruePeak, kOutputChannels);
    }
    std::size_t read = 0;
    for (std::uint64_t left = end - begin; left > 0 && !(interrupted && interrupted());) {
      float* into = keep ? kept_.data() + read * kOutputChannels : block.data();
      const std::size_t got = source.ReadDecoded(
          into, static_cast<std::size_t>(std::min<std::uint64_t>(kMeasureBlockFrames, left)));
      if (got == 0) {
        sourceEnd_ = begin + read;
        break;
      }
      left -= got;
      read += got;
      complete_ = left == 0;
      if (!keep) {
        const std::span<const float> samples(into, got * kOutputChannels);
        samplePeak_ = std::max(samplePeak_, PeakOf(samples));
        if (loudness_) loudness_->Add(samples);
        if (truePeak_) truePeak_->Add(samples);
      } else {
        MeasureKept(read - got, read);
        PeakChunks(read / kPeakChunkFrames * kPeakChunkFrames);
      }
    }
    // Only kept frames are handed on: a part not kept has none to play.
    if (keep) {
      kept_.resize(read * kOutputChannels);
      PeakChunks(read);
    }
  }

  /// A part whose source ends before `begin`, where it could not be
  /// positioned: nothing measured.
  static PartMeasurement EndingBefore(std::uint64_t begin, bool loudness) {
    return PartMeasurement(begin, loudness);
  }

  const GatedLoudness* Loudness() const { return loudness_.get(); }
  /// Whether the part was decoded to its end.
  bool Complete() const { return complete_; }
  /// The frame where the source ended before the part's end, if it did.
  std::optional<std::uint64_t> SourceEnd() const { return sourceEnd_; }
  double SamplePeak() const { return samplePeak_; }
  /// The frames kept, when the part was decoded to its end; empty once taken.
  DecodedFrames TakeKept() { return complete_ ? std::move(kept_) : DecodedFrames(); }

  /// Whether the true peak may exceed `threshold` (linear) anywhere in the
  /// part: whether there is any to measure.
  bool MayExceed(double threshold) const {
    if (truePeak_) return true;
    for (std::size_t chunk = 0; chunk < chunkPeaks_.size(); ++chunk)
      if (MayExceed(chunk, threshold)) return true;
    return false;
  }

  // The highest true peak of the part where it may exceed `threshold`
  // (linear); below it, a value at most `threshold`.
  double TruePeakAbove(double threshold) const {
    if (truePeak_) return truePeak_->TruePeak();
    double highest = 0;
    const std::size_t chunks = chunkPeaks_.size();
    for (std::size_t chunk = 0; chunk < chunks;) {
      if (!MayExceed(chunk, threshold)) {
        ++chunk;
        continue;
      }
      const std::size_t first = chunk;
      while (chunk < chunks && MayExceed(chunk, threshold)) ++chunk;
      highest = std::max(highest, TruePeakOfChunks(first, chunk));
    }
    return highest;
  }

 private:
  // The peaks of the kept frames' chunks up to frame `to` (a chunk's end, or
  // the last frame), while they are fresh in the cache.
  void PeakChunks(std::size_t to) {
    for (std::size_t chunk = chunkPeaks_.size() * kPeakChunkFrames; chunk < to;
         chunk += kPeakChunkFrames) {
      const std::size_t count = std::min(kPeakChunkFrames, to - chunk);
      chunkPeaks_.push_back(PeakOf(
          std::span<const float>(kept_).subspan(chunk * kOutputChannels, count * kOutputChannels)));
      samplePeak_ = std::max(samplePeak_, chunkPeaks_.back());
    }
  }

  // Measures the kept frames [from, to), while they are fresh in the cache.
  void MeasureKept(std::size_t from, std::size_t to) {
    if (loudness_)
      loudness_->Add(std::span<const float>(kept_).subspan(from * kOutputChannels,
                                                           (to - from) * kOutputChannels));
  }

  bool MayExceed(std::size_t chunk, double threshold) const {
    double around = chunkPeaks_[chunk];
    if (chunk > 0) around = std::max(around, chunkPeaks_[chunk - 1]);
    if (chunk + 1 < chunkPeaks_.size()) around = std::max(around, chunkPeaks_[chunk + 1]);
    return around * kOversamplingGain > threshold;
  }

  // The true peak of chunks [first, end), measured with their context.
  double TruePeakOfChunks(std::size_t first, std::size_t end) const {
    const std::size_t frames = kept_.size() / kOutputChannels;
    const std::size_t from =
        first * kPeakChunkFrames - std::min(first * kPeakChunkFrames, kOversamplingContext);
    const std::size_t to = std::min(frames, end * kPeakChunkFrames + kOversamplingContext);
    LoudnessMeter meter(LoudnessMeter::Measure::kTruePeak, kOutputChannels);
    meter.Add(std::span<const float>(kept_).subspan(from * kOutputChannels,
                                                    (to - from) * kOutputChannels));
    return meter.TruePeak();
  }

  PartMeasurement(std::uint64_t begin, bool loudness) : sourceEnd_(begin) {
    if (loudness) loudness_ = std::make_unique<GatedLoudness>();
  }

  std::unique_ptr<GatedLoudness> loudness_;
  std::unique_ptr<LoudnessMeter> truePeak_;
  double samplePeak_ = 0;
  bool complete_ = false;
  std::optional<std::uint64_t> sourceEnd_;
  DecodedFrames kept_;
  std::vector<double> chunkPeaks_;
};

// A decode of the segment, before it plays, in parts; the read position of
// `source` is at the end of the first part afterwards.
class Measurement {
 public:
  Measurement(Source& source, std::uint64_t first, std::uint64_t frames, bool loudness,
              const std::function<bool()>& interrupted, const SourceOpener& openAnother,
              WaitingThreads* threads)
      : threads_(threads) {
    const unsigned count = openAnother && UsableProcessors() > kFewestProcessorsForParts
                               ? static_cast<unsigned>(std::clamp<std::uint64_t>(
                                     frames / kShortestPart, 1, kMostParts))
                               : 1;
    const bool keep = frames <= kKeptFrames;
    // Each part on the gating grid from `first`.
    const std::uint64_t steps = frames / kGatingStep;
    const auto boundary = [&](unsigned part) {
      const std::uint64_t share = steps * part / count;
      return first + std::min(share + kFirstPartHeadStart, steps) * kGatingStep;
    };
    std::vector<std::future<PartMeasurement>> others;
    for (unsigned part = 1; part < count; ++part) {
      const std::uint64_t begin = boundary(part);
      const std::uint64_t end = part + 1 == count ? first + frames : boundary(part + 1);
      std::promise<PartMeasurement> result;
      others.push_back(result.get_future());
      // The part is handed over before its source closes: freeing the
      // decoder's buffers need not hold up the level.
      closing_.push_back(
          RunOn(threads, [&, begin, end, keep, loudness, result = std::move(result)]() mutable {
            std::unique_ptr<Source> own;
            try {
              own = openAnother();
              // A segment may run past the end of the file, this part wholly.
              if (!own->Seek(begin - kLeadIn))
                result.set_value(PartMeasurement::EndingBefore(begin - kLeadIn, loudness));
              else
                result.set_value(
                    PartMeasurement(*own, begin - kLeadIn, end, keep, loudness, interrupted));
            } catch (...) {
              result.set_exception(std::current_exception());
            }
          }));
    }
    const std::uint64_t firstEnd = count == 1 ? first + frames : boundary(1);
    std::exception_ptr failure;
    try {
      parts_.emplace_back(source, first, firstEnd, keep, loudness, interrupted);
    } catch (...) {
      failure = std::current_exception();
    }
    // All are waited for before the first failure is thrown: they use the
    // caller's function and effects.
    for (auto& other : others) {
      try {
        parts_.push_back(other.get());
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  double Loudness() const {
    std::vector<const GatedLoudness*> meters;
    for (const PartMeasurement& part : parts_) meters.push_back(part.Loudness());
    return GatedLoudness::IntegratedOf(meters);
  }

  /// The frames of the segment from `first` that the source holds, up to
  /// `frames`; nothing when the measurement ended early.
  std::optional<std::uint64_t> FramesThere(std::uint64_t first, std::uint64_t frames) const {
    for (const PartMeasurement& part : parts_) {
      if (part.SourceEnd()) return std::max(*part.SourceEnd(), first) - first;
      if (!part.Complete()) return std::nullopt;
    }
    return frames;
  }

  double SamplePeak() const {
    double peak = 0;
    for (const PartMeasurement& part : parts_) peak = std::max(peak, part.SamplePeak());
    return peak;
  }

  /// The first part's frames kept (see PartMeasurement::TakeKept).
  DecodedFrames TakeFirstPart() { return parts_.front().TakeKept(); }

  /// As PartMeasurement::TruePeakAbove, of all parts, each on a thread
  /// where there is any to measure.
  double TruePeakAbove(double threshold) const {
    std::vector<double> peaks(parts_.size());
    std::vector<RunningTask> others;
    for (std::size_t part = 1; part < parts_.size(); ++part) {
      if (parts_[part].MayExceed(threshold))
        others.push_back(RunOn(threads_, [this, part, threshold, &peaks] {
          peaks[part] = parts_[part].TruePeakAbove(threshold);
        }));
    }
    peaks.front() = parts_.front().TruePeakAbove(threshold);
    for (RunningTask& other : others) other.Wait();
    return *std::max_element(peaks.begin(), peaks.end());
  }

 private:
  WaitingThreads* threads_;
  std::vector<PartMeasurement> parts_;
  // The other parts' threads, which close their sources after handing
  // their parts over.
  std::vector<RunningTask> closing_;
};

}  // namespace

void LoadMeasurement(const Effects& effects) {
  if (effects.loudness) LoudnessMeter::Load();
}

// One for each part after the first.
std::unique_ptr<WaitingThreads> StartMeasurementThreads() {
  return std::make_unique<WaitingThreads>(kMostParts - 1);
}

double LevelOf(Source& source, std::uint64_t first, std::uint64_t frames, const Effects& effects,
               const std::function<bool()>& interrupted, const SourceOpener& openAnother) {
  const MeasuredLevel level =
      MeasureLevel(source, first, frames, effects, interrupted, openAnother);
  if (!level.decoded.empty()) source.Seek(first);
  return level.decibels;
}

// Only a raise can push the peak over, so a cut alone costs no decode.
MeasuredLevel MeasureLevel(Source& source, std::uint64_t first, std::uint64_t frames,
                           const Effects& effects, const std::function<bool()>& interrupted,
                           const SourceOpener& openAnother, WaitingThreads* threads) {
  if (!effects.Measured()) return {effects.gainDecibels, {}, {}};
  Measurement measured(source, first, frames, effects.loudness.has_value(), interrupted,
                       openAnother, threads);
  double decibels = effects.gainDecibels;
  double ceiling = kHighestSample;
  double peak = measured.SamplePeak();
  if (effects.loudness) {
    // Silence, or a segment too short to be gated, keeps its level.
    if (const double loudness = measured.Loudness(); std::isfinite(loudness))
      decibels += *effects.loudness - loudness;
    const double truePeakCeiling = FactorOfDecibels(kNormalizedTruePeak);
    ceiling = std::min(ceiling, truePeakCeiling);
    // Only a true peak that the level would take over its ceiling matters.
    peak = std::max(peak, measured.TruePeakAbove(truePeakCeiling / FactorOfDecibels(decibels)));
  }
  if (peak > 0) decibels = std::min(decibels, DecibelsOfFactor(ceiling / peak));
  // What the first part decoded plays as it is; otherwise the source is
  // read again from the segment's start.
  DecodedFrames decoded = measured.TakeFirstPart();
  if (decoded.empty()) source.Seek(first);
  return {decibels, std::move(decoded), measured.FramesThere(first, frames)};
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
  EffectStage(Source& source, std::uint64_t frames, double factor, double tempo,
              DecodedFrames decoded)
      : source_(source), factor_(factor), left_(frames), decoded_(std::move(decoded)) {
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
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(frames, left_));
    const std::size_t read =
        decoded_.empty() ? source_.ReadDecoded(buffer, wanted) : ReadKept(buffer, wanted);
    left_ -= read;
    if (factor_ != 1.0) {
      for (float& sample : std::span(buffer, read * kOutputChannels))
        sample = static_cast<float>(static_cast<double>(sample) * factor_);
    }
    return read;
  }

  // From the frames decoded before; they are let go once all are read.
  std::size_t ReadKept(float* buffer, std::size_t frames) {
    const std::size_t count =
        std::min(frames, (decoded_.size() - decodedNext_) / kOutputChannels) * kOutputChannels;
    std::copy_n(decoded_.begin() + static_cast<std::ptrdiff_t>(decodedNext_), count, buffer);
    decodedNext_ += count;
    if (decodedNext_ == decoded_.size()) DecodedFrames().swap(decoded_);
    return count / kOutputChannels;
  }

  Source& source_;
  double factor_;
  std::uint64_t left_;
  DecodedFrames decoded_;
  std::size_t decodedNext_ = 0;
  std::optional<ExactStretch> stretch_;
};

}  // namespace

std::uint64_t ApplyLevelAndTempo(Source& source, std::uint64_t frames, double decibels,
                                 double tempo, DecodedFrames decoded) {
  source.Process(std::make_unique<EffectStage>(source, frames, FactorOfDecibels(decibels), tempo,
                                               std::move(decoded)));
  return StretchedFrames(frames, tempo);
}

}  // namespace audio
