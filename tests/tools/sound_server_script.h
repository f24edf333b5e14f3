// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

// The C++ tests' driving of scripts/sound-server, whose path the test
// target defines as VESKAR_SOUND_SERVER: its commands run through /bin/sh,
// and a recording of a server's sink.
namespace sound_server_script {

/// `text` in single quotes for /bin/sh (it holds none itself).
inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

/// Runs `command` through /bin/sh; whether it exited 0.
inline bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

/// What `command`, run through /bin/sh, prints on standard output.
inline std::string OutputOf(const std::string& command) {
  std::string output;
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  char chunk[4096];
  while (const std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe.get()))
    output.append(chunk, read);
  return output;
}

/// The command line of the script with `arguments` ("start DIR pulse").
inline std::string Command(const std::string& arguments) {
  return Quoted(VESKAR_SOUND_SERVER) + " " + arguments;
}

/// `duration` in milliseconds, for a failure's message.
inline double Milliseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

/// A recording of the sink's monitor of the server in `directory` into a
/// WAV file at `path`, from construction until Stop (or destruction).
class Recording {
 public:
  /// Throws std::runtime_error when the recorder does not start.
  Recording(std::string directory, std::string path)
      : directory_(std::move(directory)), path_(std::move(path)) {
    if (!RunCommand(Command("record " + Quoted(directory_) + " " + Quoted(path_)))) {
      throw std::runtime_error("cannot record the server in '" + directory_ + "' into '" + path_ +
                               "'");
    }
  }
  ~Recording() { Stop(); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  /// Stops recording once what was heard so far is in the file; returns its
  /// path.
  const std::string& Stop() {
    if (recording_) RunCommand(Command("stop-record " + Quoted(directory_)));
    recording_ = false;
    return path_;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
  bool recording_ = true;
};

}  // namespace sound_server_script
