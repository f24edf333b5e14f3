// SPDX-License-Identifier: GPL-2.0-or-later
#include "segment_check.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "audio/format/sample_conversion.h"
#include "audio/signal/source.h"

namespace segment_check {
namespace {

constexpr unsigned kChannels = 2;
constexpr unsigned kRate = 44100;
// How far from the expected place the segment is searched for.
constexpr std::uint64_t kMarginFrames = kRate;
// Frames from the first recorded sound that must all equal the decode for
// a place to count as found.
constexpr std::uint64_t kProbeFrames = 4096;
constexpr std::size_t kChunkFrames = 4096;

struct SndfileCloser {
  void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};

// Frames [begin, end) of the file's full decode from its start: reading
// from the start, rather than seeking, makes it the reference the player's
// seek is measured against. Also the recording of a graph at another rate,
// resampled to the output's by the player's own resampler (libsoxr's
// polyphase filter, which keeps the timing).
std::vector<std::int16_t> DecodeWindow(const std::string& path, std::uint64_t begin,
                                       std::uint64_t end);

struct Recording {
  std::vector<std::int16_t> samples;
  /// Whether it was recorded at another rate than the output's.
  bool resampled = false;
};

// The recording as interleaved stereo samples at the output's rate.
Recording ReadRecording(const std::string& path) {
  SF_INFO info{};
  {
    const std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file)
      throw std::runtime_error("cannot read recording '" + path + "': " + sf_strerror(nullptr));
    if (info.channels != static_cast<int>(kChannels))
      throw std::runtime_error("recording '" + path + "' is not stereo");
    if (info.samplerate == static_cast<int>(kRate)) {
      std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames) * kChannels);
      const sf_count_t read = sf_readf_short(file.get(), samples.data(), info.frames);
      samples.resize(static_cast<std::size_t>(read) * kChannels);
      return {std::move(samples), false};
    }
  }
  return {DecodeWindow(path, 0, std::numeric_limits<std::uint64_t>::max()), true};
}

std::vector<std::int16_t> DecodeWindow(const std::string& path, std::uint64_t begin,
                                       std::uint64_t end) {
  audio::Source source(audio::OpenDecoder(path));
  std::vector<float> chunk(kChunkFrames * kChannels);
  std::vector<std::int16_t> samples(kChunkFrames * kChannels);
  std::vector<std::int16_t> window;
  for (std::uint64_t frame = 0; frame < end;) {
    const std::size_t read = source.Read(chunk.data(), kChunkFrames);
    if (read == 0) break;
    audio::ConvertToSixteenBit(std::span(chunk).first(read * kChannels), samples);
    for (std::size_t index = 0; index < read; ++index, ++frame) {
      if (frame < begin || frame >= end) continue;
      window.insert(window.end(), samples.begin() + static_cast<std::ptrdiff_t>(index * kChannels),
                    samples.begin() + static_cast<std::ptrdiff_t>((index + 1) * kChannels));
    }
  }
  return window;
}

// Frames [begin, end) as the file stores them, when it holds 16-bit PCM at
// the output's rate in one or two channels: such a file must reach the
// output unchanged, so its own samples, read as integers and not through
// the player's decoding, are the reference. Nothing for any other file.
std::optional<std::vector<std::int16_t>> StoredWindow(const std::string& path, std::uint64_t begin,
                                                      std::uint64_t end) {
  SF_INFO info{};
  const std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 ||
      info.samplerate != static_cast<int>(kRate) || info.channels < 1 ||
      info.channels > static_cast<int>(kChannels)) {
    return std::nullopt;
  }
  const auto channels = static_cast<std::size_t>(info.channels);
  const std::uint64_t last = std::min(end, static_cast<std::uint64_t>(info.frames));
  std::vector<std::int16_t> stored(begin < last ? (last - begin) * channels : 0);
  if (!stored.empty() && sf_seek(file.get(), static_cast<sf_count_t>(begin), SEEK_SET) < 0)
    return std::nullopt;
  const sf_count_t read =
      sf_readf_short(file.get(), stored.data(), static_cast<sf_count_t>(stored.size() / channels));
  std::vector<std::int16_t> window;
  for (sf_count_t frame = 0; frame < read; ++frame) {
    for (unsigned channel = 0; channel < kChannels; ++channel) {
      window.push_back(stored[static_cast<std::size_t>(frame) * channels + channel % channels]);
    }
  }
  return window;
}

class Frames {
 public:
  explicit Frames(const std::vector<std::int16_t>& samples) : samples_(samples) {}
  std::uint64_t Count() const { return samples_.size() / kChannels; }
  const std::vector<std::int16_t>& Samples() const { return samples_; }
  bool Silent(std::uint64_t frame) const {
    return samples_[frame * kChannels] == 0 && samples_[frame * kChannels + 1] == 0;
  }
  int Difference(std::uint64_t frame, const Frames& other, std::uint64_t otherFrame) const {
    int largest = 0;
    for (unsigned channel = 0; channel < kChannels; ++channel) {
      largest = std::max(largest, std::abs(samples_[frame * kChannels + channel] -
                                           other.samples_[otherFrame * kChannels + channel]));
    }
    return largest;
  }
  std::optional<std::uint64_t> FirstSound(std::uint64_t from, std::uint64_t to) const {
    for (std::uint64_t frame = from; frame < to; ++frame) {
      if (!Silent(frame)) return frame;
    }
    return std::nullopt;
  }
  std::optional<std::uint64_t> LastSound(std::uint64_t from, std::uint64_t to) const {
    for (std::uint64_t frame = to; frame > from; --frame) {
      if (!Silent(frame - 1)) return frame - 1;
    }
    return std::nullopt;
  }

 private:
  const std::vector<std::int16_t>& samples_;
};

bool MatchesAt(const Frames& recording, std::uint64_t recordingFrame, const Frames& window,
               std::uint64_t windowFrame, std::uint64_t frames, int tolerance) {
  if (windowFrame + frames > window.Count()) return false;
  for (std::uint64_t offset = 0; offset < frames; ++offset) {
    if (recording.Difference(recordingFrame + offset, window, windowFrame + offset) > tolerance)
      return false;
  }
  return true;
}

// Tries the expected place first and then ever farther ones, so that a
// signal that repeats itself is still placed where it should be.
std::optional<std::uint64_t> Locate(const Frames& recording, std::uint64_t firstSound,
                                    std::uint64_t probe, const Frames& window,
                                    std::uint64_t expected, int tolerance) {
  const std::uint64_t count = window.Count();
  for (std::uint64_t distance = 0; distance <= std::max(expected, count); ++distance) {
    if (expected + distance < count &&
        MatchesAt(recording, firstSound, window, expected + distance, probe, tolerance)) {
      return expected + distance;
    }
    if (distance > 0 && distance <= expected &&
        MatchesAt(recording, firstSound, window, expected - distance, probe, tolerance)) {
      return expected - distance;
    }
  }
  return std::nullopt;
}

void CountMismatches(const Frames& recording, const Frames& window,
                     std::uint64_t windowOfFirstSound, int tolerance, Finding& finding) {
  const auto first = static_cast<std::uint64_t>(finding.firstSoundFrameInRecording);
  const auto last = static_cast<std::uint64_t>(finding.lastSoundFrameInRecording);
  for (std::uint64_t frame = first; frame <= last; ++frame) {
    const std::uint64_t windowFrame = windowOfFirstSound + (frame - first);
    const int difference =
        windowFrame < window.Count() ? recording.Difference(frame, window, windowFrame) : 65536;
    if (windowFrame < window.Count()) {
      finding.maximumSampleDifference = std::max(finding.maximumSampleDifference, difference);
    }
    if (difference > tolerance) {
      if (finding.mismatchedFrames == 0)
        finding.firstMismatchFrameInRecording = static_cast<std::int64_t>(frame);
      ++finding.mismatchedFrames;
    }
  }
}

// The edges of the sound in a resampled recording and in its reference:
// the first and the last frame above this fraction of the segment's peak.
// The resampling filters' ringing before and after an edge stays below it,
// and white noise crosses it within a few frames of either edge.
constexpr double kResampledSoundFraction = 0.25;
// Frames from the first recorded sound that locate it in the file by
// correlation, and how far from the expected place to look first.
constexpr std::uint64_t kCorrelationProbeFrames = 1024;
constexpr std::uint64_t kNearFrames = 2048;
// The span is checked in blocks of 10 ms; each must correlate with the
// reference at the located offset, to within a few frames of lag (two
// resamplings leave a fractional offset), or it counts as not heard. A
// gap, a lost or a repeated stretch scores near 0; band-limited noise at
// a fractional offset above 0.8.
constexpr std::uint64_t kBlockFrames = 441;
constexpr std::int64_t kBlockLagFrames = 2;
constexpr double kMinimumCorrelation = 0.5;

int Peak(const std::vector<std::int16_t>& samples, std::uint64_t from, std::uint64_t to) {
  int peak = 0;
  for (std::uint64_t index = from * kChannels; index < to * kChannels; ++index)
    peak = std::max(peak, std::abs(static_cast<int>(samples[index])));
  return peak;
}

std::optional<std::uint64_t> FirstAbove(const std::vector<std::int16_t>& samples,
                                        std::uint64_t from, std::uint64_t to, int level) {
  for (std::uint64_t frame = from; frame < to; ++frame) {
    if (std::abs(samples[frame * kChannels]) > level ||
        std::abs(samples[frame * kChannels + 1]) > level)
      return frame;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> LastAbove(const std::vector<std::int16_t>& samples, std::uint64_t from,
                                       std::uint64_t to, int level) {
  for (std::uint64_t frame = to; frame > from; --frame) {
    if (std::abs(samples[(frame - 1) * kChannels]) > level ||
        std::abs(samples[(frame - 1) * kChannels + 1]) > level)
      return frame - 1;
  }
  return std::nullopt;
}

// The normalised correlation of `frames` frames of both, from the frames
// given; 0 where the window holds fewer.
double Correlation(const std::vector<std::int16_t>& recording, std::uint64_t recordingFrame,
                   const std::vector<std::int16_t>& window, std::int64_t windowFrame,
                   std::uint64_t frames) {
  if (windowFrame < 0 ||
      (static_cast<std::uint64_t>(windowFrame) + frames) * kChannels > window.size() ||
      (recordingFrame + frames) * kChannels > recording.size())
    return 0;
  double product = 0;
  double recordingEnergy = 0;
  double windowEnergy = 0;
  const std::size_t first = recordingFrame * kChannels;
  const std::size_t other = static_cast<std::size_t>(windowFrame) * kChannels;
  for (std::size_t index = 0; index < frames * kChannels; ++index) {
    const double heard = recording[first + index];
    const double reference = window[other + index];
    product += heard * reference;
    recordingEnergy += heard * heard;
    windowEnergy += reference * reference;
  }
  return recordingEnergy > 0 && windowEnergy > 0
             ? product / std::sqrt(recordingEnergy * windowEnergy)
             : 0;
}

// The window's frame of best correlation with the probe at `recordingFrame`,
// among those within `distance` of `expected`, and its score.
std::pair<std::int64_t, double> BestOffset(const std::vector<std::int16_t>& recording,
                                           std::uint64_t recordingFrame,
                                           const std::vector<std::int16_t>& window,
                                           std::uint64_t expected, std::uint64_t distance) {
  std::pair<std::int64_t, double> best{static_cast<std::int64_t>(expected), -1};
  const std::uint64_t low = expected - std::min(expected, distance);
  for (std::uint64_t frame = low; frame <= expected + distance; ++frame) {
    const double score = Correlation(recording, recordingFrame, window,
                                     static_cast<std::int64_t>(frame), kCorrelationProbeFrames);
    if (score > best.second) best = {static_cast<std::int64_t>(frame), score};
  }
  return best;
}

// A recording of a graph at another rate, resampled twice on its way: the
// samples cannot equal the reference, so the segment is located by
// correlation, its edges are compared by level, and every block of the
// span between them must correlate with the reference.
void CheckResampled(const Frames& recordingFrames, const Frames& windowFrames, std::uint64_t begin,
                    std::uint64_t segmentBegin, std::uint64_t segmentEnd, Finding& finding) {
  const std::vector<std::int16_t>& recording = recordingFrames.Samples();
  const std::vector<std::int16_t>& window = windowFrames.Samples();
  const int level =
      static_cast<int>(kResampledSoundFraction * Peak(window, segmentBegin, segmentEnd));
  const auto expectedFirst = FirstAbove(window, segmentBegin, segmentEnd, level);
  const auto firstSound = FirstAbove(recording, 0, recordingFrames.Count(), level);
  if (!expectedFirst || !firstSound) return;
  const std::uint64_t expectedLast = *LastAbove(window, segmentBegin, segmentEnd, level);
  const std::uint64_t lastSound = *LastAbove(recording, 0, recordingFrames.Count(), level);
  finding.firstSoundFrameInRecording = static_cast<std::int64_t>(*firstSound);
  finding.lastSoundFrameInRecording = static_cast<std::int64_t>(lastSound);
  finding.heardFrames = lastSound - *firstSound + 1;

  auto [located, score] = BestOffset(recording, *firstSound, window, *expectedFirst, kNearFrames);
  if (score < kMinimumCorrelation)
    std::tie(located, score) =
        BestOffset(recording, *firstSound, window, *expectedFirst, kMarginFrames);
  finding.lowestCorrelation = score;
  if (score < kMinimumCorrelation) return;
  finding.found = true;
  finding.firstHeardFileFrame = static_cast<std::int64_t>(begin) + located;
  finding.startErrorFrames = located - static_cast<std::int64_t>(*expectedFirst);
  finding.lengthErrorFrames = static_cast<std::int64_t>(finding.heardFrames) -
                              static_cast<std::int64_t>(expectedLast - *expectedFirst + 1);
  for (std::uint64_t block = *firstSound; block + kBlockFrames <= lastSound + 1;
       block += kBlockFrames) {
    const std::int64_t windowFrame = located + static_cast<std::int64_t>(block - *firstSound);
    double best = 0;
    for (std::int64_t lag = -kBlockLagFrames; lag <= kBlockLagFrames; ++lag)
      best = std::max(best, Correlation(recording, block, window, windowFrame + lag, kBlockFrames));
    finding.lowestCorrelation = std::min(finding.lowestCorrelation, best);
    if (best < kMinimumCorrelation) {
      if (finding.mismatchedFrames == 0)
        finding.firstMismatchFrameInRecording = static_cast<std::int64_t>(block);
      finding.mismatchedFrames += kBlockFrames;
    }
  }
}

}  // namespace

Finding Check(const Expectation& expectation) {
  Finding finding;
  const Recording read = ReadRecording(expectation.recording);
  finding.resampled = read.resampled;
  const Frames recording(read.samples);
  const std::uint64_t begin =
      expectation.startFrame - std::min(expectation.startFrame, kMarginFrames);
  const std::uint64_t end = expectation.startFrame + expectation.frames + kMarginFrames;
  const auto stored = StoredWindow(expectation.file, begin, end);
  finding.storedSamples = stored.has_value();
  const std::vector<std::int16_t> windowSamples =
      stored ? *stored : DecodeWindow(expectation.file, begin, end);
  const Frames window(windowSamples);
  const std::uint64_t segmentBegin = std::min(expectation.startFrame - begin, window.Count());
  const std::uint64_t segmentEnd = std::min(segmentBegin + expectation.frames, window.Count());
  if (read.resampled) {
    CheckResampled(recording, window, begin, segmentBegin, segmentEnd, finding);
    return finding;
  }

  const auto firstSound = recording.FirstSound(0, recording.Count());
  if (!firstSound) return finding;
  const std::uint64_t lastSound = *recording.LastSound(0, recording.Count());
  finding.firstSoundFrameInRecording = static_cast<std::int64_t>(*firstSound);
  finding.lastSoundFrameInRecording = static_cast<std::int64_t>(lastSound);
  finding.heardFrames = lastSound - *firstSound + 1;
  const int tolerance = stored ? 0 : expectation.sampleTolerance;
  const auto segmentFirstSound = window.FirstSound(segmentBegin, segmentEnd);
  const std::uint64_t expectedFirst = segmentFirstSound.value_or(segmentBegin);

  // Set even when the start is not found: a gap inserted into the first
  // frames hides the start, and the sound is then longer than it should be.
  const std::uint64_t expectedFrames =
      segmentFirstSound ? *window.LastSound(segmentBegin, segmentEnd) - *segmentFirstSound + 1 : 0;
  finding.lengthErrorFrames =
      static_cast<std::int64_t>(finding.heardFrames) - static_cast<std::int64_t>(expectedFrames);

  const std::uint64_t probe = std::min(kProbeFrames, finding.heardFrames);
  const auto located = Locate(recording, *firstSound, probe, window, expectedFirst, tolerance);
  if (!located) return finding;
  finding.found = true;
  finding.firstHeardFileFrame = static_cast<std::int64_t>(begin + *located);
  finding.startErrorFrames =
      static_cast<std::int64_t>(*located) - static_cast<std::int64_t>(expectedFirst);
  CountMismatches(recording, window, *located, tolerance, finding);
  return finding;
}

namespace {

// Appended rather than built by "," + ...: GCC 12 at -O3 (the Windows
// cross-build) takes a prepended literal for an overlapping copy.
std::string LowestCorrelationField(const Finding& finding) {
  std::string text;
  if (finding.resampled) {
    text += ",\"lowest_correlation\":";
    text += std::to_string(finding.lowestCorrelation);
  }
  return text;
}

}  // namespace

std::string ToJson(const Finding& finding) {
  const auto field = [](const char* name, auto value) {
    return std::string("\"") + name + "\":" + std::to_string(value);
  };
  return std::string("{\"found\":") + (finding.found ? "true" : "false") + "," +
         "\"reference\":" + (finding.storedSamples ? "\"stored samples\"" : "\"decode\"") + "," +
         "\"recording\":" + (finding.resampled ? "\"resampled\"" : "\"as recorded\"") + "," +
         field("start_error_frames", finding.startErrorFrames) + "," +
         field("length_error_frames", finding.lengthErrorFrames) + "," +
         field("first_sound_frame_in_recording", finding.firstSoundFrameInRecording) + "," +
         field("last_sound_frame_in_recording", finding.lastSoundFrameInRecording) + "," +
         field("first_heard_file_frame", finding.firstHeardFileFrame) + "," +
         field("heard_frames", finding.heardFrames) + "," +
         field("mismatched_frames", finding.mismatchedFrames) + "," +
         field("first_mismatch_frame_in_recording", finding.firstMismatchFrameInRecording) + "," +
         field("maximum_sample_difference", finding.maximumSampleDifference) +
         LowestCorrelationField(finding) + "}";
}

bool Exact(const Finding& finding, std::int64_t toleranceFrames) {
  return finding.found && std::llabs(finding.startErrorFrames) <= toleranceFrames &&
         std::llabs(finding.lengthErrorFrames) <= toleranceFrames && finding.mismatchedFrames == 0;
}

}  // namespace segment_check
