// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/fade.h"

#include <cmath>
#include <numbers>

#include "audio/format/output_format.h"

namespace audio {

void ApplyFadeOut(std::span<std::int16_t> samples, std::size_t first, std::size_t total) {
  // A raised cosine: no corner at either end, so the fade itself adds no click.
  for (std::size_t frame = 0; frame < samples.size() / kOutputChannels; ++frame) {
    // Adding 1 makes the frame at total - 1 reach progress 1 and so gain 0: with total 220, frame
    // 219 gets 220/220, while frame 0 gets 1/220, just under full level.
    const double progress = static_cast<double>(first + frame + 1) / static_cast<double>(total);
    // Frames at or past `total` stay silent.
    const double gain = progress >= 1.0 ? 0.0 : 0.5 * (1.0 + std::cos(std::numbers::pi * progress));
    for (std::size_t channel = 0; channel < kOutputChannels; ++channel) {
      std::int16_t& sample = samples[frame * kOutputChannels + channel];
      // The gain lies in [0, 1], so the scaled sample always fits an int16_t again.
      sample = static_cast<std::int16_t>(std::lrint(sample * gain));
    }
  }
}

void ApplyFadeIn(std::span<std::int16_t> samples, std::size_t first, std::size_t total) {
  // Stopping at `total` leaves every later frame at full level.
  for (std::size_t frame = 0; frame < samples.size() / kOutputChannels && first + frame < total;
       ++frame) {
    // No + 1 here, so frame 0 gets progress 0 and gain 0.
    const double progress = static_cast<double>(first + frame) / static_cast<double>(total);
    const double gain = 0.5 * (1.0 - std::cos(std::numbers::pi * progress));
    for (std::size_t channel = 0; channel < kOutputChannels; ++channel) {
      std::int16_t& sample = samples[frame * kOutputChannels + channel];
      sample = static_cast<std::int16_t>(std::lrint(sample * gain));
    }
  }
}

// One slot of kOutputChannels samples for each frame kept.
FrameHistory::FrameHistory(std::size_t capacity) : ring_(capacity * kOutputChannels) {}

void FrameHistory::Append(std::span<const std::int16_t> samples) {
  const std::size_t capacity = ring_.size() / kOutputChannels;
  // With no room, frames_ is not advanced either.
  if (capacity == 0) return;
  for (std::size_t frame = 0; frame < samples.size() / kOutputChannels; ++frame, ++frames_) {
    // Slots wrap around: with capacity 4, frame 5 lands in slot 1 over frame 1.
    const std::size_t slot = static_cast<std::size_t>(frames_ % capacity) * kOutputChannels;
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(frame * kOutputChannels),
                kOutputChannels, ring_.begin() + static_cast<std::ptrdiff_t>(slot));
  }
}

std::size_t FrameHistory::Copy(std::uint64_t first, std::size_t count,
                               std::span<std::int16_t> samples) const {
  const std::size_t capacity = ring_.size() / kOutputChannels;
  // A frame is still kept while fewer than capacity frames follow it: with capacity 220 and
  // frames_ 300, first 80 is kept and first 79 is not.
  if (first >= frames_ || frames_ - first > capacity) return 0;
  // Only frames appended since `first` are copied, at most `count`.
  const auto copied = static_cast<std::size_t>(std::min<std::uint64_t>(count, frames_ - first));
  for (std::size_t frame = 0; frame < copied; ++frame) {
    const std::size_t slot = static_cast<std::size_t>((first + frame) % capacity) * kOutputChannels;
    std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(slot), kOutputChannels,
                samples.begin() + static_cast<std::ptrdiff_t>(frame * kOutputChannels));
  }
  return copied;
}

}  // namespace audio
