// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "framework/application.h"
#include "framework/timer.h"
#include "playback/audio_library.h"
#include "request/playback_request.h"

namespace playback {

/// The playback of one segment through the audio library, from its start
/// until its play time is over: what the player's play and Timer1Timer do.
/// Used on the loop's thread of the application it is given; one segment
/// per process.
class SegmentPlayback {
 public:
  /// `timer` is armed with the play time; `application` is asked to end once
  /// it is over. Both must outlive this object.
  SegmentPlayback(AudioLibrary& library, framework::Application& application,
                  framework::Timer& timer);

  /// Loads `request.dateiname`, moves to `request.start`, settles the play
  /// time (a `request.dauer` of 0 becomes the rest of the file, in ms), arms
  /// the timer with it and `onTimer` as its handler, and starts the sound,
  /// which ends by itself after the play time. Should the sound end sooner
  /// (the file ends first, or the library plays it faster), the timer fires
  /// at once; should it end later (played slower), End waits for it.
  /// Returns the sample.
  /// Throws what the library throws.
  SampleHandle Play(request::PlaybackRequest& request, framework::Timer::Handler onTimer);

  /// The end of the play time: waits until the segment has been heard,
  /// releases the audio library and asks the application to end. On
  /// Windows the process ends there instead, with status 0, unless a stop
  /// signal came (framework::EndOnceHeard).
  void End();

 private:
  AudioLibrary& library_;
  framework::Application& application_;
  framework::Timer& timer_;
  /// The playing channel, once Play has started it.
  ChannelHandle channel_ = 0;
};

}  // namespace playback
