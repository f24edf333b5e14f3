// SPDX-License-Identifier: GPL-2.0-or-later
// Compares the time-stretchers the player could use: Rubber Band's R3
// ("finer") and R2 ("faster") engines in their real-time mode, and
// SoundTouch, each fed the way the player feeds one (blocks of 1,024 frames,
// start delay compensated, cut to round(frames / tempo)). For each WAV file
// (44,100 Hz stereo) and tempo it prints, as one JSON line: the log-spectral
// distance to Rubber Band R3's offline render (studied in full, the highest
// quality it offers), the frequency of the strongest partial in the
// middle of the output (for a held tone), the processor time per second of
// input, and the start delay in frames.
//
// Usage: stretch-bench FILE.wav...

#include <rubberband/rubberband-c.h>
#include <sndfile.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <string>
#include <vector>

namespace {

// The input rate every WAV must have; it also turns frame counts into seconds and FFT bins into
// hertz.
constexpr int kRate = 44100;
// Frames per block fed to each engine, and the largest block the real-time Rubber Band engine is
// told to expect.
constexpr std::size_t kBlock = 1024;
// A tempo above 1 shortens the output. Rubber Band is given the time ratio 1 / tempo, and
// SoundTouch the tempo itself.
constexpr double kTempos[] = {0.5, 0.75, 1.25, 1.5};

// Planar stereo.
struct Signal {
  // Both channels hold the same number of frames, so Frames reads the left one.
  std::vector<float> left, right;
  std::size_t Frames() const { return left.size(); }
};

// Exits the process if the file cannot be opened or is not 44,100 Hz stereo. Otherwise it splits
// the interleaved frames (left at 2n, right at 2n + 1) into the two planes.
Signal ReadWav(const char* path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr || info.channels != 2 || info.samplerate != kRate) {
    std::fprintf(stderr, "%s: need 44,100 Hz stereo\n", path);
    std::exit(1);
  }
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  Signal signal;
  for (std::size_t frame = 0; frame < interleaved.size() / 2; ++frame) {
    signal.left.push_back(interleaved[2 * frame]);
    signal.right.push_back(interleaved[2 * frame + 1]);
  }
  return signal;
}

// The output length every engine is cut to. For example, 44,100 input frames at tempo 0.75 give
// 58,800 frames, and at 1.5 give 29,400.
std::size_t ExpectedFrames(std::size_t frames, double tempo) {
  return static_cast<std::size_t>(std::llround(static_cast<double>(frames) / tempo));
}

// Processor time of the whole process, in every thread, so work an engine does on threads of its
// own is counted too.
double ProcessorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// startDelay stays 0 for the offline render, which reports none.
struct Result {
  Signal output;
  double processorSeconds = 0;
  std::size_t startDelay = 0;
};

// Studies the whole input first, then processes it in blocks of kBlock and drains whatever is
// ready after each block. The timer starts after the study, so processorSeconds leaves the study
// out.
Result RubberBandOffline(const Signal& input, double tempo) {
  RubberBandState state = rubberband_new(
      kRate, 2, RubberBandOptionProcessOffline | RubberBandOptionEngineFiner, 1.0 / tempo, 1.0);
  rubberband_set_expected_input_duration(state, static_cast<unsigned>(input.Frames()));
  const float* planes[2] = {input.left.data(), input.right.data()};
  // The whole input is passed in one call, with the final flag set.
  rubberband_study(state, planes, static_cast<unsigned>(input.Frames()), 1);
  Result result;
  const double started = ProcessorSeconds();
  for (std::size_t at = 0; at < input.Frames(); at += kBlock) {
    const std::size_t count = std::min(kBlock, input.Frames() - at);
    const float* block[2] = {input.left.data() + at, input.right.data() + at};
    rubberband_process(state, block, static_cast<unsigned>(count),
                       at + count == input.Frames() ? 1 : 0);
    for (int available; (available = rubberband_available(state)) > 0;) {
      std::vector<float> left(static_cast<std::size_t>(available)), right(left.size());
      float* out[2] = {left.data(), right.data()};
      rubberband_retrieve(state, out, static_cast<unsigned>(available));
      result.output.left.insert(result.output.left.end(), left.begin(), left.end());
      result.output.right.insert(result.output.right.end(), right.begin(), right.end());
    }
  }
  result.processorSeconds = ProcessorSeconds() - started;
  rubberband_delete(state);
  // Cuts the output to the expected length, or pads it with zeros when it comes out short.
  result.output.left.resize(ExpectedFrames(input.Frames(), tempo));
  result.output.right.resize(result.output.left.size());
  return result;
}

// Real-time mode, as a player runs it: pre-padding, then the delay dropped.
Result RubberBandRealTime(const Signal& input, double tempo, bool finer) {
  // Same time ratio as the offline render, but in real-time mode with high-consistency pitch. The
  // finer flag chooses the R3 or the R2 engine.
  RubberBandState state =
      rubberband_new(kRate, 2,
                     RubberBandOptionProcessRealTime | RubberBandOptionPitchHighConsistency |
                         (finer ? RubberBandOptionEngineFiner : RubberBandOptionEngineFaster),
                     1.0 / tempo, 1.0);
  rubberband_set_max_process_size(state, kBlock);
  Result result;
  const double started = ProcessorSeconds();
  // The preferred pad of zeros goes in front of the input, and the first startDelay output frames
  // are dropped, so that output frame 0 lines up with input frame 0.
  const std::size_t pad = rubberband_get_preferred_start_pad(state);
  result.startDelay = rubberband_get_start_delay(state);
  std::vector<float> zeros(pad);
  Signal padded;
  padded.left = zeros;
  padded.right = zeros;
  padded.left.insert(padded.left.end(), input.left.begin(), input.left.end());
  padded.right.insert(padded.right.end(), input.right.begin(), input.right.end());
  const std::size_t wanted = ExpectedFrames(input.Frames(), tempo);
  // Counts down across retrievals. For example, with a delay of 3,000, a first retrieval of 1,024
  // frames is dropped whole, leaving 1,976 still to drop.
  std::size_t toDrop = result.startDelay;
  auto take = [&] {
    for (int available; (available = rubberband_available(state)) > 0;) {
      std::vector<float> left(static_cast<std::size_t>(available)), right(left.size());
      float* out[2] = {left.data(), right.data()};
      rubberband_retrieve(state, out, static_cast<unsigned>(available));
      const std::size_t dropped = std::min(toDrop, left.size());
      toDrop -= dropped;
      result.output.left.insert(result.output.left.end(),
                                left.begin() + static_cast<std::ptrdiff_t>(dropped), left.end());
      result.output.right.insert(result.output.right.end(),
                                 right.begin() + static_cast<std::ptrdiff_t>(dropped), right.end());
    }
  };
  std::size_t at = 0;
  // Each block is the smallest of kBlock, the frames left, and what the engine asks for. That
  // request is raised to at least 1, so the loop always advances.
  while (at < padded.Frames()) {
    const std::size_t count =
        std::min<std::size_t>({kBlock, padded.Frames() - at,
                               std::max<std::size_t>(rubberband_get_samples_required(state), 1)});
    const float* block[2] = {padded.left.data() + at, padded.right.data() + at};
    // at is advanced before the call, so the final flag is set exactly on the block that reaches
    // the end of the padded input.
    at += count;
    rubberband_process(state, block, static_cast<unsigned>(count), at == padded.Frames() ? 1 : 0);
    take();
  }
  // One more drain after the final block, to pick up output that became ready late.
  take();
  result.processorSeconds = ProcessorSeconds() - started;
  rubberband_delete(state);
  result.output.left.resize(wanted);
  result.output.right.resize(wanted);
  return result;
}

// Interleaves each block, feeds it, and drains after every block. The output is then built to
// exactly the expected length.
Result SoundTouchStretch(const Signal& input, double tempo) {
  soundtouch::SoundTouch stretcher;
  stretcher.setSampleRate(kRate);
  stretcher.setChannels(2);
  stretcher.setTempo(tempo);
  Result result;
  const double started = ProcessorSeconds();
  // The engine's initial latency is recorded for the report only; the output here starts at the
  // first frame received.
  result.startDelay = static_cast<std::size_t>(stretcher.getSetting(SETTING_INITIAL_LATENCY));
  std::vector<float> interleaved(kBlock * 2);
  std::vector<float> out;
  auto take = [&] {
    for (;;) {
      // Each call receives up to kBlock frames. The loop stops when none are ready.
      std::vector<float> chunk(kBlock * 2);
      const unsigned got = stretcher.receiveSamples(chunk.data(), kBlock);
      if (got == 0) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + 2 * got);
    }
  };
  for (std::size_t at = 0; at < input.Frames(); at += kBlock) {
    const std::size_t count = std::min(kBlock, input.Frames() - at);
    for (std::size_t frame = 0; frame < count; ++frame) {
      interleaved[2 * frame] = input.left[at + frame];
      interleaved[2 * frame + 1] = input.right[at + frame];
    }
    stretcher.putSamples(interleaved.data(), static_cast<unsigned>(count));
    take();
  }
  // Pushes out the frames still buffered at the end of the input.
  stretcher.flush();
  take();
  result.processorSeconds = ProcessorSeconds() - started;
  const std::size_t wanted = ExpectedFrames(input.Frames(), tempo);
  for (std::size_t frame = 0; frame < wanted; ++frame) {
    // Frames past the end of what was received become silence.
    const bool have = 2 * frame + 1 < out.size();
    result.output.left.push_back(have ? out[2 * frame] : 0.0F);
    result.output.right.push_back(have ? out[2 * frame + 1] : 0.0F);
  }
  return result;
}

// In-place iterative radix-2 FFT; the size must be a power of two, as kWindow and kLong are. The
// first loop applies the bit-reversal permutation, carrying j as the reversed index of i.
void Fft(std::vector<std::complex<double>>& values) {
  const std::size_t size = values.size();
  for (std::size_t i = 1, j = 0; i < size; ++i) {
    std::size_t bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(values[i], values[j]);
  }
  // Butterfly passes of doubling length, where the twiddle for k is e^(-2πik/length).
  for (std::size_t length = 2; length <= size; length <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(length);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t start = 0; start < size; start += length) {
      std::complex<double> twiddle(1);
      for (std::size_t k = 0; k < length / 2; ++k) {
        const auto even = values[start + k];
        const auto odd = values[start + k + length / 2] * twiddle;
        values[start + k] = even + odd;
        values[start + k + length / 2] = even - odd;
        twiddle *= step;
      }
    }
  }
}

// With the hop of 512 in SpectralDistance, successive windows overlap by 75%.
constexpr std::size_t kWindow = 2048;

// Hann-windowed magnitudes of bins 0 to 1,023, about 21.5 Hz apart. Samples past the end of the
// input count as zero.
std::vector<double> Spectrum(const std::vector<float>& samples, std::size_t at) {
  std::vector<std::complex<double>> values(kWindow);
  for (std::size_t i = 0; i < kWindow; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                             static_cast<double>(kWindow));
    values[i] = at + i < samples.size() ? static_cast<double>(samples[at + i]) * hann : 0.0;
  }
  Fft(values);
  std::vector<double> magnitude(kWindow / 2);
  for (std::size_t i = 0; i < magnitude.size(); ++i) magnitude[i] = std::abs(values[i]);
  return magnitude;
}

// Mean absolute difference of the log spectra (dB, floored at -80 dB of the
// loudest bin), frame by frame with a hop of 512.
double SpectralDistance(const std::vector<float>& a, const std::vector<float>& b) {
  double total = 0;
  std::size_t count = 0;
  // Only windows lying wholly inside the shorter signal are compared.
  for (std::size_t at = 0; at + kWindow <= std::min(a.size(), b.size()); at += 512) {
    const auto x = Spectrum(a, at);
    const auto y = Spectrum(b, at);
    const double peak =
        std::max(*std::max_element(x.begin(), x.end()), *std::max_element(y.begin(), y.end()));
    // A window that is silent in both signals is skipped.
    if (peak <= 0) continue;
    for (std::size_t i = 1; i < x.size(); ++i) {
      // 1e-4 of the peak is -80 dB, so no bin adds more than 80 dB. The loop starts at bin 1,
      // leaving out DC.
      const double floor = peak * 1e-4;
      total += std::abs(20 * std::log10(std::max(x[i], floor) / std::max(y[i], floor)));
      ++count;
    }
  }
  return count == 0 ? 0 : total / static_cast<double>(count);
}

// The strongest partial's frequency in the middle of `samples`, refined by
// the parabola through the peak's log magnitudes (a long window: 16,384).
double PeakFrequency(const std::vector<float>& samples) {
  constexpr std::size_t kLong = 16384;
  // Below 16,384 frames, about 0.37 s, the result is 0.
  if (samples.size() < kLong) return 0;
  std::vector<std::complex<double>> values(kLong);
  const std::size_t start = samples.size() / 2 - kLong / 2;
  for (std::size_t i = 0; i < kLong; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                             static_cast<double>(kLong));
    values[i] = static_cast<double>(samples[start + i]) * hann;
  }
  Fft(values);
  std::size_t best = 1;
  // The search stops short of both ends, so that best - 1 and best + 1 exist.
  for (std::size_t i = 1; i < kLong / 2 - 1; ++i)
    if (std::abs(values[i]) > std::abs(values[best])) best = i;
  // The 1e-12 keeps the logarithm finite on a zero bin.
  const double left = std::log(std::abs(values[best - 1]) + 1e-12);
  const double middle = std::log(std::abs(values[best]) + 1e-12);
  const double right = std::log(std::abs(values[best + 1]) + 1e-12);
  // For example, log magnitudes 1, 2 and 1.5 give 0.5 × (−0.5) / (−1.5) ≈ 0.17 bins. Each bin
  // spans 44,100 / 16,384 ≈ 2.69 Hz.
  const double offset = 0.5 * (left - right) / (left - 2 * middle + right);
  return (static_cast<double>(best) + offset) * kRate / static_cast<double>(kLong);
}

}  // namespace

int main(int argc, char** argv) {
  for (int argument = 1; argument < argc; ++argument) {
    const Signal input = ReadWav(argv[argument]);
    // Used to scale processor time per second of input: 0.2 s of processor time over a 10 s file
    // gives 20 ms/s.
    const double seconds = static_cast<double>(input.Frames()) / kRate;
    for (const double tempo : kTempos) {
      // The reference is rendered once per tempo and also listed as a candidate, so its own
      // distance prints as 0.
      const Result reference = RubberBandOffline(input, tempo);
      struct Candidate {
        const char* name;
        Result result;
      };
      const Candidate candidates[] = {
          {"rubberband-r3-offline", reference},
          {"rubberband-r3", RubberBandRealTime(input, tempo, true)},
          {"rubberband-r2", RubberBandRealTime(input, tempo, false)},
          {"soundtouch", SoundTouchStretch(input, tempo)},
      };
      for (const Candidate& candidate : candidates) {
        // Distance and peak frequency are measured on the left channel only.
        std::printf(
            "{\"file\":\"%s\",\"tempo\":%.2f,\"engine\":\"%s\",\"distance_db\":%.2f,"
            "\"peak_hz\":%.2f,\"cpu_ms_per_s\":%.2f,\"start_delay_frames\":%zu}\n",
            argv[argument], tempo, candidate.name,
            SpectralDistance(candidate.result.output.left, reference.output.left),
            PeakFrequency(candidate.result.output.left),
            1000 * candidate.result.processorSeconds / seconds, candidate.result.startDelay);
      }
    }
  }
}
