// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/signal/stereo_mixer.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace audio {
namespace {

constexpr float kMinus3dB = 0.70710678f;
constexpr std::size_t kMaxLaidOut = 8;

struct Layout {
  std::array<float, kMaxLaidOut> left;
  std::array<float, kMaxLaidOut> right;
};

// Weights of the WAV channel layouts of 3 to 8 channels; index = channels.
constexpr std::array<Layout, kMaxLaidOut + 1> kLayouts = {{
    {},
    {},
    {},
    // front left, front right, centre
    {{1, 0, kMinus3dB}, {0, 1, kMinus3dB}},
    // front left, front right, back left, back right
    {{1, 0, kMinus3dB, 0}, {0, 1, 0, kMinus3dB}},
    // front left, front right, centre, surround left, surround right
    {{1, 0, kMinus3dB, kMinus3dB, 0}, {0, 1, kMinus3dB, 0, kMinus3dB}},
    // 5.1: ..., centre, LFE, surround left, surround right
    {{1, 0, kMinus3dB, 0, kMinus3dB, 0}, {0, 1, kMinus3dB, 0, 0, kMinus3dB}},
    // 6.1: ..., centre, LFE, back centre, side left, side right
    {{1, 0, kMinus3dB, 0, 0.5f, kMinus3dB, 0}, {0, 1, kMinus3dB, 0, 0.5f, 0, kMinus3dB}},
    // 7.1: ..., centre, LFE, back left, back right, side left, side right
    {{1, 0, kMinus3dB, 0, kMinus3dB, 0, kMinus3dB, 0},
     {0, 1, kMinus3dB, 0, 0, kMinus3dB, 0, kMinus3dB}},
}};

void Normalize(std::vector<float>& weights) {
  const float sum = std::accumulate(weights.begin(), weights.end(), 0.0f);
  if (sum > 0) {
    for (float& weight : weights) weight /= sum;
  }
}

}  // namespace

StereoMixer::StereoMixer(unsigned channels)
    : channels_(channels), left_(channels), right_(channels) {
  if (channels <= 2) return;
  if (channels <= kMaxLaidOut) {
    std::copy_n(kLayouts[channels].left.begin(), channels, left_.begin());
    std::copy_n(kLayouts[channels].right.begin(), channels, right_.begin());
  } else {
    // No known layout: even channels to the left, odd ones to the right.
    for (unsigned c = 0; c < channels; ++c) (c % 2 == 0 ? left_ : right_)[c] = 1;
  }
  Normalize(left_);
  Normalize(right_);
}

void StereoMixer::Mix(const float* input, std::size_t frames, float* output) const {
  if (channels_ == 2) {
    std::copy_n(input, frames * 2, output);
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    const float* frame = input + i * channels_;
    if (channels_ == 1) {
      output[2 * i] = output[2 * i + 1] = frame[0];
      continue;
    }
    float left = 0;
    float right = 0;
    for (unsigned c = 0; c < channels_; ++c) {
      left += left_[c] * frame[c];
      right += right_[c] * frame[c];
    }
    output[2 * i] = left;
    output[2 * i + 1] = right;
  }
}

}  // namespace audio
