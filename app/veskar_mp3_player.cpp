#include "app/veskar_mp3_player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>


namespace {

constexpr std::uint32_t kOutputFrequency = 44100;
constexpr std::uint32_t kVersionMask = 0xFFFF0000;

std::string VersionText(std::uint32_t version) {
  return std::to_string(version >> 24) + "." +
         std::to_string((version >> 16) & 0xFF);
}

// A link counts when its target is a regular file. Anything else that is
// not a regular file is refused here: reading a FIFO or a device as a file
// can block for ever or never end.
void CheckPlayableFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open '" + path + "'");
  }
  if (S_ISDIR(status.st_mode)) {
    throw std::runtime_error("'" + path + "' is a directory");
  }
  if (!S_ISREG(status.st_mode)) {
    throw std::runtime_error("'" + path + "' is not a regular file");
  }
  if (::access(path.c_str(), R_OK) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open '" + path + "'");
  }
}

}  // namespace

TVeskarMP3Player::TVeskarMP3Player(framework::Application& application,
                                   playback::AudioLibrary& audioLibrary,
                                   std::vector<std::string> commandArguments)
    : Timer1(application),
      Application(application),
      library(audioLibrary),
      arguments(std::move(commandArguments)) {}

playback::WindowHandle TVeskarMP3Player::Handle() const noexcept {
  return reinterpret_cast<playback::WindowHandle>(this);
}

void TVeskarMP3Player::FormCreate(TVeskarMP3Player& /*sender*/) {
  Application.ShowMainForm = false;
  startphase = true;
  CheckLibraryVersion();
  library.Init(playback::kDefaultDevice, kOutputFrequency, 0, Handle());
  request::ReadPlaybackRequest(arguments, *this);
  request::CheckPlayable(*this);
  CheckPlayableFile(dateiname);
  Application.OnIdle = [this](framework::Application& sender, bool& done) {
    AppIdle(sender, done);
  };
}

void TVeskarMP3Player::CheckLibraryVersion() {
  const std::uint32_t version = library.GetVersion();
  if ((version & kVersionMask) != (playback::kLibraryVersion & kVersionMask)) {
    throw std::runtime_error(
        "audio library version " + VersionText(version) +
        " is not supported; version " +
        VersionText(playback::kLibraryVersion) + " is needed");
  }
}

void TVeskarMP3Player::AppIdle(framework::Application& /*sender*/,
                               bool& /*done*/) {
  if (startphase) {
    startphase = false;
    play();
  }
}
