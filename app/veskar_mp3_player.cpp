#include "app/veskar_mp3_player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "audio/output_format.h"
#include "request/playback_request.h"

namespace {

// A link counts when its target is a regular file. Anything else that is
// not a regular file is refused here: reading a FIFO or a device as a file
// can block for ever or never end.
void CheckPlayableFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open '" + path + "'");
  }
  if (S_ISDIR(status.st_mode)) {
    throw std::runtime_error("'" + path + "' is a directory");
  }
  if (!S_ISREG(status.st_mode)) {
    throw std::runtime_error("'" + path + "' is not a regular file");
  }
  if (::access(path.c_str(), R_OK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open '" + path + "'");
  }
}

}  // namespace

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

void TVeskarMP3Player::FormCreate(TVeskarMP3Player& /*sender*/) {
  startphase = true;
  library_.Init(playback::kDefaultDevice, audio::kOutputRate, 0);
  request::ReadPlaybackRequest(arguments_, *this);
  request::CheckPlayable(*this);
  CheckPlayableFile(dateiname);
  application_.OnIdle = [this](framework::Application& sender, bool& done) {
    AppIdle(sender, done);
  };
}

void TVeskarMP3Player::AppIdle(framework::Application& /*sender*/, bool& /*done*/) {
  if (startphase) {
    startphase = false;
    play();
  }
}

void TVeskarMP3Player::play() {
  sams = playback_.Play(*this, [this](framework::Timer& sender) { Timer1Timer(sender); });
}

void TVeskarMP3Player::Timer1Timer(framework::Timer& /*sender*/) { playback_.End(); }
