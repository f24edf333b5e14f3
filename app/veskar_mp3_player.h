// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <vector>

#include "framework/application.h"
#include "framework/timer.h"
#include "playback/audio_library.h"
#include "playback/segment_playback.h"
#include "request/playback_request.h"

/// The caption of every message the player shows.
inline constexpr char kApplicationTitle[] = "Veskar MP3 Player";

/// The player: reads its request, plays the segment once and ends the
/// application when the sound is over. It has no window; it lives from the
/// application's CreateForm until the process ends.
///
/// The request fields (`dateiname`, `start` in ticks, `dauer` in ms) come
/// from request::PlaybackRequest.
class TVeskarMP3Player : public framework::Form, public request::PlaybackRequest {
 public:
  /// `arguments` are the command line's arguments after the program's path.
  TVeskarMP3Player(framework::Application& application, playback::AudioLibrary& library,
                   std::vector<std::string> arguments);

  /// The end timer; armed by play with the play time.
  framework::Timer Timer1;
  /// The loaded sample, once play has loaded it.
  playback::SampleHandle sams = 0;
  /// True until playback has been started.
  bool startphase = false;

  /// Create handler: opens the audio library, reads the request and, when
  /// the file can be played, hooks the idle event. Throws on every failure
  /// (request::RequestError for the caller's mistakes).
  void FormCreate(TVeskarMP3Player& sender);

  /// Idle handler: starts playback, the first time only.
  void AppIdle(framework::Application& sender, bool& done);

  /// Loads the file, moves to `start`, settles the play time, arms Timer1
  /// and starts the sound (playback::SegmentPlayback::Play).
  void play();

  /// End of the play time: waits until the segment has been heard, releases
  /// the audio library and asks the application to end.
  void Timer1Timer(framework::Timer& sender);

 private:
  framework::Application& application_;
  playback::AudioLibrary& library_;
  std::vector<std::string> arguments_;
  playback::SegmentPlayback playback_;
};
