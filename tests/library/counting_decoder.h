// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "audio/decoder/decoder.h"

/// The 16-bit value frame `frame` of a CountingDecoder's left channel comes
/// out as (the right one is its negative): every frame of a short signal
/// names itself.
constexpr std::int16_t CodeOf(std::uint64_t frame) {
  return static_cast<std::int16_t>(frame % 30000 + 1);
}

/// A 44,100 Hz stereo signal of `length` frames whose frame f is
/// CodeOf(f) / 32768 on the left and its negative on the right. With
/// `stopsAt`, decoding stops there: Read throws audio::DecodingStopped once
/// every frame before it has been read.
class CountingDecoder final : public audio::Decoder {
 public:
  explicit CountingDecoder(std::uint64_t length, std::optional<std::uint64_t> stopsAt = {})
      : length_(length), stopsAt_(stopsAt) {}

  unsigned Rate() const override { return 44100; }
  unsigned Channels() const override { return 2; }
  std::uint64_t Length() override { return length_; }
  void Seek(std::uint64_t frame) override { next_ = std::min(frame, length_); }
  std::size_t Read(float* buffer, std::size_t frames) override {
    const std::uint64_t end = std::min(length_, stopsAt_.value_or(length_));
    if (next_ == end && end < length_)
      throw audio::DecodingStopped("counting", static_cast<double>(end) / 44100.0, "it stops");
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(frames, end - next_));
    for (std::size_t index = 0; index < count; ++index, ++next_) {
      const float value = static_cast<float>(CodeOf(next_)) / 32768.0F;
      buffer[2 * index] = value;
      buffer[2 * index + 1] = -value;
    }
    return count;
  }

 private:
  std::uint64_t length_;
  std::optional<std::uint64_t> stopsAt_;
  std::uint64_t next_ = 0;
};
