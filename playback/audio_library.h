// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "request/ticks.h"

namespace playback {

/// Handle of a loaded sample (an opened and probed file); 0 is never valid.
using SampleHandle = std::uint32_t;
/// Handle of one playback of a sample; 0 is never valid.
using ChannelHandle = std::uint32_t;
/// The device number that means "the default output device".
inline constexpr int kDefaultDevice = -1;
/// Sample-load flag: the file name is given as text of the platform's own encoding.
inline constexpr std::uint32_t kSampleUnicode = 0x80000000;
/// Sample-load flag: when every playback is busy, take over the longest playing one.
inline constexpr std::uint32_t kSampleOverrideLongest = 0x00020000;
/// Position mode: positions and lengths are byte offsets in the audio library's output format.
inline constexpr std::uint32_t kPositionByte = 0;

/// The operations of the audio library that start-up and playback use.
///
/// Two words keep the meaning these operations inherit: a "channel"
/// (ChannelHandle, the Channel… operations) is one playback of a sample,
/// never a left or right channel of the signal; a "sample" (SampleHandle,
/// the Sample… operations) is a loaded file, never one value of the signal.
/// Everywhere else in the player a channel is left or right, and the audio
/// library is this one, not one of the C libraries it loads.
///
/// The audio library's output format is 44,100 Hz, stereo (two interleaved
/// channels), signed 16-bit little-endian samples: one frame is 4 bytes, and
/// every byte position or length is a whole number of frames.
///
/// Failures are reported by exceptions whose message names what failed and
/// why (for instance "cannot open audio device 'default': ..."); nothing
/// returns an error code.
class AudioLibrary {
 public:
  virtual ~AudioLibrary() = default;

  /// Opens output `device` (kDefaultDevice for the default) at `frequency` Hz.
  /// `flags` must be 0.
  virtual void Init(int device, std::uint32_t frequency, std::uint32_t flags) = 0;

  /// Opens and probes `file` (bytes of a path, passed on as they are) for
  /// playback; decoding happens later, as the output consumes it.
  /// `fromMemory` must be false; `offset` and `length` 0 mean the whole file;
  /// `max` is the number of simultaneous playbacks allowed.
  /// Throws when the file cannot be opened or holds nothing decodable.
  virtual SampleHandle SampleLoad(bool fromMemory, const std::string& file, std::uint64_t offset,
                                  std::uint64_t length, std::uint32_t max, std::uint32_t flags) = 0;

  /// A channel for one playback of `sample`, positioned at its start and
  /// ending at the sample's end.
  virtual ChannelHandle SampleGetChannel(SampleHandle sample, bool onlyNew) = 0;

  /// `time` as a byte position of `handle`: round(time × 44,100 Hz) frames,
  /// halves to even, computed exactly in integers. Throws
  /// std::invalid_argument for a negative time.
  virtual std::uint64_t ChannelTicksToBytes(std::uint32_t handle, request::Ticks time) = 0;

  /// Moves `channel` so that its first frame heard is at byte `position`
  /// (mode kPositionByte). Throws when the position lies at or beyond the
  /// end of the sample.
  virtual void ChannelSetPosition(ChannelHandle channel, std::uint64_t position,
                                  std::uint32_t mode) = 0;

  /// Makes `channel` end at byte `position`: no frame from there on is
  /// written to the output. A position beyond the sample's end means its end.
  virtual void ChannelSetEnd(ChannelHandle channel, std::uint64_t position) = 0;

  /// Calls `handler` once, on a thread of the audio library, when `channel` has
  /// ended: its last frame has been heard, it was stopped or interrupted, or
  /// its output failed. Set before ChannelPlay.
  virtual void ChannelOnEnd(ChannelHandle channel, std::function<void()> handler) = 0;

  /// The exact length of `handle` (a sample) in bytes (mode kPositionByte).
  virtual std::uint64_t ChannelGetLength(std::uint32_t handle, std::uint32_t mode) = 0;

  /// Byte `position` of `handle` as a time: the nearest whole millisecond,
  /// halves to even, computed exactly in integers.
  virtual std::chrono::milliseconds ChannelBytesToMilliseconds(std::uint32_t handle,
                                                               std::uint64_t position) = 0;

  /// Starts `channel` at its position; returns as soon as it is playing.
  virtual void ChannelPlay(ChannelHandle channel, bool restart) = 0;

  /// Lets `channel` play up to its end and returns once that has been heard,
  /// waiting no longer than the frames still to play need, plus the output's
  /// latency. Throws when the output failed during play.
  virtual void ChannelStop(ChannelHandle channel) = 0;

  /// Releases the output device and every sample and channel.
  virtual void Free() = 0;

  /// May be called from any thread, also while another call waits: fades the
  /// sound out over about 5 ms, writes nothing after the fade and ends every
  /// channel. From then on nothing plays: a later ChannelPlay starts nothing
  /// and its channel has ended at once. Returns once the output is silent.
  virtual void Interrupt() noexcept = 0;
};

}  // namespace playback
