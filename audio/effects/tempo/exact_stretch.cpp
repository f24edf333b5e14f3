// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/effects/tempo/exact_stretch.h"

#include <algorithm>

#include "audio/format/frames.h"
#include "audio/format/output_format.h"

namespace audio {
namespace {

constexpr std::size_t kBlockFrames = 1024;

}  // namespace

ExactStretch::ExactStretch(std::unique_ptr<Stretcher> stretcher, FrameReader input,
                           std::uint64_t inputFrames, double tempo)
    : stretcher_(std::move(stretcher)),
      input_(std::move(input)),
      inputLeft_(inputFrames),
      outputFrames_(StretchedFrames(inputFrames, tempo)),
      delayLeft_(stretcher_->StartDelay()),
      block_(kBlockFrames * kOutputChannels) {}

// Output before the first input frame's is received and dropped here, so
// that what Read gives starts with the segment itself.
std::size_t ExactStretch::ReceiveInto(float* buffer, std::size_t frames) {
  while (delayLeft_ > 0) {
    const std::size_t dropped = stretcher_->Receive(
        std::span(block_).first(std::min(delayLeft_, kBlockFrames) * kOutputChannels));
    if (dropped == 0) return 0;
    delayLeft_ -= dropped;
  }
  return stretcher_->Receive(std::span(buffer, frames * kOutputChannels));
}

void ExactStretch::Keep(std::span<const float> samples) {
  tail_.insert(tail_.end(), samples.begin(), samples.end());
  const std::size_t kept = kMirrorFrames * kOutputChannels;
  if (tail_.size() > 2 * kept)
    tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(kept));
}

// Feeds the next block of the kept frames backwards from the last one;
// returns false once none are left.
bool ExactStretch::FeedMirrored() {
  const std::size_t kept = std::min(tail_.size(), kMirrorFrames * kOutputChannels);
  tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(kept));
  const std::size_t frames = std::min(kBlockFrames, tail_.size() / kOutputChannels);
  if (frames == 0) return false;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::size_t from = tail_.size() - (frame + 1) * kOutputChannels;
    std::copy_n(tail_.begin() + static_cast<std::ptrdiff_t>(from), kOutputChannels,
                block_.begin() + static_cast<std::ptrdiff_t>(frame * kOutputChannels));
  }
  tail_.resize(tail_.size() - frames * kOutputChannels);
  stretcher_->Put(std::span(block_).first(frames * kOutputChannels));
  return true;
}

void ExactStretch::Feed() {
  if (inputLeft_ > 0) {
    const std::size_t read = input_(
        block_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlockFrames, inputLeft_)));
    if (read > 0) {
      inputLeft_ -= read;
      const auto samples = std::span(block_).first(read * kOutputChannels);
      Keep(samples);
      stretcher_->Put(samples);
      return;
    }
    // The input ended sooner than announced: the length stays as promised.
    inputLeft_ = 0;
  }
  if (FeedMirrored()) return;
  stretcher_->Flush();
  flushed_ = true;
}

std::size_t ExactStretch::Read(float* buffer, std::size_t frames) {
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(frames, outputFrames_ - outputGiven_));
  std::size_t given = 0;
  while (given < wanted) {
    const std::size_t received = ReceiveInto(buffer + given * kOutputChannels, wanted - given);
    given += received;
    if (received > 0) continue;
    if (!flushed_) {
      Feed();
      continue;
    }
    // Flushed and empty: a stretcher that gave less than the exact length
    // ends in silence.
    std::fill(buffer + given * kOutputChannels, buffer + wanted * kOutputChannels, 0.0F);
    given = wanted;
  }
  outputGiven_ += given;
  return given;
}

}  // namespace audio
