// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/source.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "audio/resampler.h"
#include "audio/stereo_mixer.h"

namespace audio {
namespace {

// Decoder frames read at a time.
constexpr std::size_t kChunkFrames = 4096;
// Output frames resampled and dropped before a seek target, so that the
// converter has settled by then (its filter reaches far less than this).
constexpr std::uint64_t kSettleFrames = 8192;

}  // namespace

struct Source::State {
  explicit State(std::unique_ptr<Decoder> source_decoder)
      : decoder(std::move(source_decoder)),
        rate(decoder->Rate()),
        mixer(decoder->Channels()),
        decoded(kChunkFrames * decoder->Channels()),
        stereo(kChunkFrames * kOutputChannels) {
    if (rate != kOutputRate) {
      resampler.emplace(rate, kOutputRate, kOutputChannels);
      // A resampler started at input frame n·input_block lands exactly on
      // output frame n·output_block, so seeks keep the phase of a
      // conversion from the start.
      const unsigned common = std::gcd(rate, kOutputRate);
      input_block = rate / common;
      output_block = kOutputRate / common;
    }
  }

  std::uint64_t Length() {
    if (!length) length = OutputFrames(decoder->Length());
    return *length;
  }

  std::uint64_t OutputFrames(std::uint64_t input_frames) const {
    if (!resampler) return input_frames;
    // What libsoxr delivers for a whole stream, tail flushed: the input's
    // duration at the output rate, rounded to the nearest frame.
    return (input_frames * kOutputRate + rate / 2) / rate;
  }

  std::size_t ReadStereo(float* output, std::size_t frames) {
    const std::size_t got = decoder->Read(decoded.data(), std::min(frames, kChunkFrames));
    mixer.Mix(decoded.data(), got, output);
    return got;
  }

  void Refill() {
    pending_offset = 0;
    pending = ReadStereo(stereo.data(), kChunkFrames);
    input_ended = pending == 0;
  }

  // Resampled frames from the decoder's position on, until it and the
  // converter's tail run out.
  std::size_t Resample(float* output, std::size_t frames) {
    std::size_t produced = 0;
    while (produced < frames && !drained) {
      float* out = output + produced * kOutputChannels;
      if (pending == 0 && !input_ended) Refill();
      if (pending > 0) {
        const auto progress = resampler->Process(stereo.data() + pending_offset * kOutputChannels,
                                                 pending, out, frames - produced);
        pending_offset += progress.consumed;
        pending -= progress.consumed;
        produced += progress.produced;
      } else {
        // Flushing until nothing more comes: a single flush leaves about
        // 14 ms of the tail inside the converter.
        const std::size_t flushed = resampler->Flush(out, frames - produced);
        produced += flushed;
        drained = flushed == 0;
      }
    }
    return produced;
  }

  std::size_t Produce(float* output, std::size_t frames) {
    if (resampler) return Resample(output, frames);
    std::size_t produced = 0;
    while (produced < frames) {
      const std::size_t got = ReadStereo(output + produced * kOutputChannels, frames - produced);
      if (got == 0) break;
      produced += got;
    }
    return produced;
  }

  void Discard(std::uint64_t frames) {
    std::vector<float> scratch(kChunkFrames * kOutputChannels);
    while (frames > 0) {
      const std::size_t got = Produce(
          scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(frames, kChunkFrames)));
      if (got == 0) break;
      frames -= got;
    }
  }

  bool SeekResampled(std::uint64_t frame) {
    const std::uint64_t blocks = (frame > kSettleFrames ? frame - kSettleFrames : 0) / output_block;
    const bool inside = decoder->SeekInside(blocks * input_block);
    resampler->Clear();
    pending = 0;
    pending_offset = 0;
    input_ended = false;
    drained = false;
    Discard(frame - blocks * output_block);
    return inside && frame < Length();
  }

  std::unique_ptr<Decoder> decoder;
  unsigned rate;
  StereoMixer mixer;
  std::optional<Resampler> resampler;
  std::uint64_t input_block = 1;
  std::uint64_t output_block = 1;
  std::optional<std::uint64_t> length;
  std::uint64_t position = 0;
  std::vector<float> decoded;
  std::vector<float> stereo;
  std::size_t pending = 0;
  std::size_t pending_offset = 0;
  bool input_ended = false;
  bool drained = false;
};

Source::Source(std::unique_ptr<Decoder> decoder)
    : state_(std::make_unique<State>(std::move(decoder))) {}

Source::~Source() = default;

std::uint64_t Source::Length() { return state_->Length(); }

bool Source::Seek(std::uint64_t frame) {
  State& state = *state_;
  state.position = state.length ? std::min(frame, *state.length) : frame;
  if (state.length && state.position == *state.length) return false;
  // A resampled signal's end is only known from the length, so a seek there
  // measures it; a seek in the file's own rate asks the decoder.
  if (state.resampler) return state.SeekResampled(state.position);
  if (state.decoder->SeekInside(state.position)) return true;
  state.position = std::min(frame, state.Length());
  return false;
}

std::size_t Source::Read(float* buffer, std::size_t frames) {
  State& state = *state_;
  // Until the end comes into reach the length need not be known: reading
  // delivers exactly the decoder's frames at the file's own rate, and a
  // resampled read is held to the length once the decoder has ended.
  if (!state.length && !state.resampler) {
    const std::size_t got = state.Produce(buffer, frames);
    if (got < frames) state.Length();
    state.position += got;
    return got;
  }
  if (!state.length && !state.input_ended) {
    const std::size_t got = state.Produce(buffer, frames);
    if (!state.input_ended) {
      state.position += got;
      return got;
    }
    const std::uint64_t length = state.Length();
    const std::uint64_t left = length > state.position ? length - state.position : 0;
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(left, frames));
    std::fill(buffer + std::min(got, kept) * kOutputChannels, buffer + kept * kOutputChannels,
              0.0f);
    state.position += kept;
    return kept;
  }
  const std::uint64_t length = state.Length();
  const std::uint64_t left = length > state.position ? length - state.position : 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(frames, left));
  const std::size_t got = state.Produce(buffer, wanted);
  // The converter may deliver a frame less or more than the rounded length;
  // the signal is held to exactly Length() frames.
  std::fill(buffer + got * kOutputChannels, buffer + wanted * kOutputChannels, 0.0f);
  state.position += wanted;
  return wanted;
}

}  // namespace audio
