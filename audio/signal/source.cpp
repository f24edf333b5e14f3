// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/signal/source.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <optional>
#include <vector>

#include "audio/signal/resampler.h"
#include "audio/signal/stereo_mixer.h"

namespace audio {
namespace {

// Decoder frames read at a time.
constexpr std::size_t kChunkFrames = 4096;
// Output frames resampled and dropped before a seek target, so that the
// converter has settled by then (its filter reaches far less than this).
constexpr std::uint64_t kSettleFrames = 8192;

}  // namespace

// One part of the signal (see Decoder::PartCount), read while the decoder
// has it selected.
struct Source::State {
  explicit State(Decoder& part_decoder)
      : decoder(&part_decoder),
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

  // Decoding that stops ends the input there, as its end would: what was
  // decoded, and the converter's tail, are still delivered before Read
  // throws (see Delivered).
  std::size_t ReadStereo(float* output, std::size_t frames) {
    if (stopped) return 0;
    std::size_t got = 0;
    try {
      got = decoder->Read(decoded.data(), std::min(frames, kChunkFrames));
    } catch (const DecodingStopped&) {
      stopped = std::current_exception();
      return 0;
    }
    mixer.Mix(decoded.data(), got, output);
    return got;
  }

  // After decoding stopped: the frames there are, held to no length, and
  // the stop once none are left.
  std::size_t Delivered(std::size_t got) {
    if (got == 0) std::rethrow_exception(stopped);
    position += got;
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

  bool Seek(std::uint64_t frame) {
    position = length ? std::min(frame, *length) : frame;
    if (length && position == *length) return false;
    // A resampled signal's end is only known from the length, so a seek
    // there measures it; a seek in the file's own rate asks the decoder.
    if (resampler) return SeekResampled(position);
    if (decoder->SeekInside(position)) return true;
    position = std::min(frame, Length());
    return false;
  }

  std::size_t Read(float* buffer, std::size_t frames) {
    // Until the end comes into reach the length need not be known: reading
    // delivers exactly the decoder's frames at the file's own rate, and a
    // resampled read is held to the length once the decoder has ended.
    if (!length && !resampler) {
      const std::size_t got = Produce(buffer, frames);
      if (stopped) return Delivered(got);
      if (got < frames) Length();
      position += got;
      return got;
    }
    if (!length && !input_ended) {
      const std::size_t got = Produce(buffer, frames);
      if (stopped) return Delivered(got);
      if (!input_ended) {
        position += got;
        return got;
      }
      const std::uint64_t left = Length() > position ? *length - position : 0;
      const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(left, frames));
      std::fill(buffer + std::min(got, kept) * kOutputChannels, buffer + kept * kOutputChannels,
                0.0f);
      position += kept;
      return kept;
    }
    const std::uint64_t left = Length() > position ? *length - position : 0;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(frames, left));
    const std::size_t got = Produce(buffer, wanted);
    if (stopped) return Delivered(got);
    // The converter may deliver a frame less or more than the rounded
    // length; the signal is held to exactly Length() frames.
    std::fill(buffer + got * kOutputChannels, buffer + wanted * kOutputChannels, 0.0f);
    position += wanted;
    return wanted;
  }

  Decoder* decoder;
  unsigned rate;
  StereoMixer mixer;
  std::optional<Resampler> resampler;
  std::uint64_t input_block = 1;
  std::uint64_t output_block = 1;
  std::optional<std::uint64_t> length;
  std::uint64_t position = 0;
  /// The DecodingStopped the decoder threw, once it has.
  std::exception_ptr stopped;
  std::vector<float> decoded;
  std::vector<float> stereo;
  std::size_t pending = 0;
  std::size_t pending_offset = 0;
  bool input_ended = false;
  bool drained = false;
};

Source::Source(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {
  parts_.resize(decoder_->PartCount());
  parts_[0] = std::make_unique<State>(*decoder_);
}

Source::~Source() = default;

Source::State& Source::Select(std::size_t part) {
  if (part != current_) {
    decoder_->SelectPart(part);
    current_ = part;
    if (parts_[part]) {
      parts_[part]->Seek(0);
    } else {
      parts_[part] = std::make_unique<State>(*decoder_);
    }
  }
  return *parts_[part];
}

std::uint64_t Source::PartLength(std::size_t part) {
  if (part == current_) return parts_[part]->Length();
  if (parts_[part] && parts_[part]->length) return *parts_[part]->length;
  // Measuring another part moves the decoder there; the read position is
  // then restored in the current one.
  const std::size_t resume_part = current_;
  const std::uint64_t resume = parts_[current_]->position;
  const std::uint64_t length = Select(part).Length();
  Select(resume_part).Seek(resume);
  return length;
}

std::uint64_t Source::Length() {
  std::uint64_t length = 0;
  for (std::size_t part = 0; part < parts_.size(); ++part) length += PartLength(part);
  return length;
}

bool Source::Seek(std::uint64_t frame) {
  if (parts_.size() == 1) return parts_[0]->Seek(frame);
  std::uint64_t first = 0;
  for (std::size_t part = 0; part + 1 < parts_.size(); ++part) {
    const std::uint64_t length = PartLength(part);
    if (frame < first + length) return Select(part).Seek(frame - first);
    first += length;
  }
  return Select(parts_.size() - 1).Seek(frame - first);
}

void Source::Process(std::unique_ptr<SignalStage> stage) { stage_ = std::move(stage); }

std::size_t Source::Read(float* buffer, std::size_t frames) {
  return stage_ ? stage_->Read(buffer, frames) : ReadDecoded(buffer, frames);
}

std::size_t Source::ReadDecoded(float* buffer, std::size_t frames) {
  std::size_t got = parts_[current_]->Read(buffer, frames);
  // A part's end goes straight on with the next part's first frame.
  while (got < frames && !parts_[current_]->stopped && current_ + 1 < parts_.size()) {
    got += Select(current_ + 1).Read(buffer + got * kOutputChannels, frames - got);
  }
  return got;
}

}  // namespace audio
