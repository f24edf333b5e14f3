// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/output/output.h"

namespace audio::output {

/// One output backend of this build: how --device names it, how it is
/// opened, how it lists its devices, and whether it plays through a server
/// that may not be running.
struct Backend {
  /// What --device calls it: "pipewire", "alsa". No colon.
  std::string_view word;
  /// What the word alone plays on, as --list-devices describes it.
  std::string_view default_description;
  /// Opens the device `name` of the backend; an empty name is the
  /// backend's default.
  std::unique_ptr<Output> (*open)(const std::string& name, const StreamIdentity& identity);
  /// The backend's devices, each as --device names it, the default first.
  std::vector<DeviceEntry> (*list)();
  /// True when it plays through a sound server whose absence `open` and
  /// `list` report as ServerAbsent, at once (they look for its socket
  /// first): the automatic choice then goes on with the next backend, and
  /// the listing leaves the backend out. False for a backend that is
  /// always there (ALSA, WASAPI), whose every error is the player's.
  bool has_server;
  /// The device the automatic choice opens, as its error names it
  /// ("alsa:default"); empty for the backend's default.
  std::string_view automatic_device;
};

/// The backends of this platform's build (backends.cpp, one for each
/// platform), in the order the automatic choice tries them, --list-devices
/// lists them and the unknown-backend error names them. Never empty; the
/// automatic choice opens the last one whatever answers.
std::span<const Backend> Backends();

/// The audio system under this platform's outputs, with its version as
/// --version prints it: "ALSA 1.2.8" (libasound loaded to ask it; throws
/// std::runtime_error when it cannot be), or "WASAPI", which has no version
/// of its own.
std::string OutputSystemVersion();

/// Whether `backends` may be what Backends() returns: not empty, every
/// word distinct, not empty and without a colon (ParseDeviceChoice reads
/// the word up to the first colon). Each table asserts it.
constexpr bool IsBackendTable(std::span<const Backend> backends) {
  if (backends.empty()) return false;
  for (std::size_t index = 0; index < backends.size(); ++index) {
    const std::string_view word = backends[index].word;
    if (word.empty() || word.find(':') != std::string_view::npos) return false;
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (backends[earlier].word == word) return false;
    }
  }
  return true;
}

}  // namespace audio::output
