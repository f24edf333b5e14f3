// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/veskar_mp3_player.h"

#include <cstdint>

#include "app/playable_file.h"
#include "audio/format/output_format.h"
#include "request/playback_request.h"

// Timer1 is declared before playback_, so it is built before playback_ receives it; reordering
// those members would hand playback_ a timer not yet constructed.
TVeskarMP3Player::TVeskarMP3Player(framework::Application& application,
                                   playback::AudioLibrary& library,
                                   std::vector<std::string> arguments)
    : Timer1(application),
      application_(application),
      library_(library),
      arguments_(std::move(arguments)),
      playback_(library, application, Timer1) {
  OnCreate = [this](framework::Form&) { FormCreate(*this); };
}

// The request is read into this object itself, a PlaybackRequest, and any failing check throws
// before OnIdle is hooked, so nothing is ever played then.
void TVeskarMP3Player::FormCreate(TVeskarMP3Player& /*sender*/) {
  startphase = true;
  library_.Init(playback::kDefaultDevice, audio::kOutputRate, 0);
  request::ReadPlaybackRequest(arguments_, *this);
  request::CheckPlayable(*this);
  app::CheckPlayableFile(dateiname);
  application_.OnIdle = [this](framework::Application& sender, bool& done) {
    AppIdle(sender, done);
  };
}

void TVeskarMP3Player::AppIdle(framework::Application& /*sender*/, bool& /*done*/) {
  // The idle handler stays hooked; the cleared flag makes every later idle call do nothing.
  if (startphase) {
    startphase = false;
    play();
  }
}

void TVeskarMP3Player::play() {
  // The timer's callback only ends playback once the play time is over.
  sams = playback_.Play(*this, [this](framework::Timer& sender) { Timer1Timer(sender); });
}

void TVeskarMP3Player::Timer1Timer(framework::Timer& /*sender*/) { playback_.End(); }
