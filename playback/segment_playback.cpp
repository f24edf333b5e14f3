// SPDX-License-Identifier: GPL-2.0-or-later
#include "playback/segment_playback.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "framework/signals.h"
#include "request/ticks.h"

namespace playback {
namespace {

constexpr std::uint32_t kMaxPlaybacks = 3;

// A play time past the timer's 32-bit range (49 days) cannot be timed; the
// channel's own end ends it instead, so the longest interval will do.
std::uint32_t TimerInterval(std::int64_t milliseconds) noexcept {
  constexpr std::int64_t kLongest = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(milliseconds, 0, kLongest));
}

}  // namespace

SegmentPlayback::SegmentPlayback(AudioLibrary& library, framework::Application& application,
                                 framework::Timer& timer)
    : library_(library), application_(application), timer_(timer) {}

SampleHandle SegmentPlayback::Play(request::PlaybackRequest& request,
                                   framework::Timer::Handler onTimer) {
  const SampleHandle sample = library_.SampleLoad(false, request.dateiname, 0, 0, kMaxPlaybacks,
                                                  kSampleUnicode | kSampleOverrideLongest);
  channel_ = library_.SampleGetChannel(sample, false);

  const std::uint64_t position =
      library_.ChannelTicksToBytes(channel_, request::Ticks(request.start));
  library_.ChannelSetPosition(channel_, position, kPositionByte);

  if (request.dauer == 0) {
    // The rest of the file from the start position; the channel ends at the
    // file's end by itself.
    const std::uint64_t length = library_.ChannelGetLength(sample, kPositionByte);
    request.dauer = library_.ChannelBytesToMilliseconds(sample, length - position).count();
  } else {
    // The channel itself stops after the segment's last frame: a wall-clock
    // timer cannot cut the sound exactly, the output's buffers being tens of
    // milliseconds deep.
    // A play time past the range of ticks is past the end of every file,
    // as their largest is.
    const request::Ticks playTime =
        request::TicksOfMilliseconds(std::chrono::milliseconds(request.dauer));
    library_.ChannelSetEnd(channel_, position + library_.ChannelTicksToBytes(channel_, playTime));
  }
  // When the file ends before the play time does, its end must not wait
  // for the timer.
  library_.ChannelOnEnd(channel_, [this] {
    application_.Post([this] {
      if (timer_.Enabled()) timer_.Fire();
    });
  });

  timer_.SetOnTimer(std::move(onTimer));
  timer_.SetInterval(TimerInterval(request.dauer));
  timer_.SetEnabled(true);
  library_.ChannelPlay(channel_, false);
  return sample;
}

void SegmentPlayback::End() {
  timer_.SetEnabled(false);
  library_.ChannelStop(channel_);
  // Heard to its end, with status 0; where releasing the output would
  // delay the process's end, nothing is released.
  framework::EndOnceHeard(0);
  library_.Free();
  application_.Terminate();
}

}  // namespace playback
