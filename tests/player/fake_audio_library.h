// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "playback/audio_library.h"

/// An audio library that plays nothing and logs every call, one line each,
/// with its arguments as passed.
class FakeAudioLibrary final : public playback::AudioLibrary {
 public:
  // When set, Init logs its call first and then throws, so the log still shows the attempt that
  // failed.
  bool initFails = false;
  /// The sample's length in bytes (4 per frame).
  std::uint64_t lengthBytes = 44'100 * 4 * 10;
  // Every override except Interrupt appends one line here, in call order, so a test can compare
  // the whole sequence.
  std::vector<std::string> calls;
  // Holds only the handler from the latest ChannelOnEnd call, replacing any earlier one; a test
  // invokes it to act as the channel reaching its end.
  std::function<void()> onEnd;

  void Init(int device, std::uint32_t frequency, std::uint32_t flags) override {
    calls.push_back("Init(" + std::to_string(device) + ", " + std::to_string(frequency) + ", " +
                    std::to_string(flags) + ")");
    if (initFails) {
      throw std::runtime_error("cannot open audio device 'default': No such device");
    }
  }
  // Always hands back the same sample handle, whatever file or range is asked for.
  playback::SampleHandle SampleLoad(bool fromMemory, const std::string& file, std::uint64_t offset,
                                    std::uint64_t length, std::uint32_t max,
                                    std::uint32_t flags) override {
    // The flags are logged in hex so that their bits can be read off.
    calls.push_back("SampleLoad(" + std::string(fromMemory ? "true" : "false") + ", " + file +
                    ", " + std::to_string(offset) + ", " + std::to_string(length) + ", " +
                    std::to_string(max) + ", " + Hex(flags) + ")");
    return kSample;
  }
  playback::ChannelHandle SampleGetChannel(playback::SampleHandle sample, bool onlyNew) override {
    calls.push_back("SampleGetChannel(" + Name(sample) + ", " + (onlyNew ? "true" : "false") + ")");
    return kChannel;
  }
  // Example: 150,000 ticks give 1 × 441 from the quotient plus (50,000 × 441 + 50,000) / 100,000 =
  // 221 from the remainder, so 662 frames and 2,648 bytes.
  std::uint64_t ChannelTicksToBytes(std::uint32_t handle, request::Ticks time) override {
    calls.push_back("ChannelTicksToBytes(" + Name(handle) + ", " + std::to_string(time.count()) +
                    ")");
    // 441 frames every 100,000 ticks, to nearest, without overflow.
    const auto ticks = static_cast<std::uint64_t>(time.count());
    return (ticks / 100'000 * 441 + (ticks % 100'000 * 441 + 50'000) / 100'000) * 4;
  }
  void ChannelSetPosition(playback::ChannelHandle channel, std::uint64_t position,
                          std::uint32_t mode) override {
    calls.push_back("ChannelSetPosition(" + Name(channel) + ", " + std::to_string(position) + ", " +
                    std::to_string(mode) + ")");
  }
  void ChannelSetEnd(playback::ChannelHandle channel, std::uint64_t position) override {
    calls.push_back("ChannelSetEnd(" + Name(channel) + ", " + std::to_string(position) + ")");
  }
  void ChannelOnEnd(playback::ChannelHandle channel, std::function<void()> handler) override {
    calls.push_back("ChannelOnEnd(" + Name(channel) + ")");
    onEnd = std::move(handler);
  }
  // Answers lengthBytes for any handle and mode; the default is ten seconds, 1,764,000 bytes.
  std::uint64_t ChannelGetLength(std::uint32_t handle, std::uint32_t mode) override {
    calls.push_back("ChannelGetLength(" + Name(handle) + ", " + std::to_string(mode) + ")");
    return lengthBytes;
  }
  std::chrono::milliseconds ChannelBytesToMilliseconds(std::uint32_t handle,
                                                       std::uint64_t position) override {
    calls.push_back("ChannelBytesToMilliseconds(" + Name(handle) + ", " + std::to_string(position) +
                    ")");
    // Bytes become frames at 4 each, then milliseconds at 44.1 frames each, rounded to nearest:
    // 1,764,000 bytes is 441,000 frames and 10,000 ms.
    return std::chrono::milliseconds(std::llround(static_cast<double>(position) / 4 / 44.1));
  }
  void ChannelPlay(playback::ChannelHandle channel, bool restart) override {
    calls.push_back("ChannelPlay(" + Name(channel) + ", " + (restart ? "true" : "false") + ")");
  }
  void ChannelStop(playback::ChannelHandle channel) override {
    calls.push_back("ChannelStop(" + Name(channel) + ")");
  }
  void Free() override { calls.push_back("Free()"); }
  // Logs nothing, so an interruption never shows in calls.
  void Interrupt() noexcept override {}

 private:
  static constexpr playback::SampleHandle kSample = 7;
  static constexpr playback::ChannelHandle kChannel = 9;

  // Turns the two fixed handles into words for the log, so a line shows which kind of handle was
  // passed; any other value prints as "?" and its number.
  static std::string Name(std::uint32_t handle) {
    if (handle == kSample) return "sample";
    if (handle == kChannel) return "channel";
    return "?" + std::to_string(handle);
  }
  // Always eight zero-padded digits, so 256 logs as 0x00000100.
  static std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
  }
};
