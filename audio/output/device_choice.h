// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace audio::output {

/// The kinds of output the player can play on.
enum class Backend { kAutomatic, kPipeWire, kPulse, kAlsa, kWasapi };

/// Which output to open: a backend and, optionally, one of its devices.
struct DeviceChoice {
  Backend backend = Backend::kAutomatic;
  /// The backend's own name of the device (a PipeWire node, a PulseAudio
  /// sink, an ALSA PCM); empty for the backend's default.
  std::string name;

  bool operator==(const DeviceChoice&) const = default;
};

/// A backend as --device names it.
struct BackendWord {
  std::string_view word;
  Backend backend;
};

/// The backends this platform's build has, in the order they are tried
/// and listed (backend_words.cpp, one for each platform).
std::span<const BackendWord> BackendWords();

/// A value of --device or VESKAR_AUDIO_DEVICE that names no output.
class DeviceChoiceError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Reads BACKEND or BACKEND:NAME ("pipewire", "pulse:alsa_output.usb",
/// "alsa:hw:0,0": the name is everything after the first colon). Throws
/// DeviceChoiceError "unknown audio backend 'X': pipewire, pulse or alsa"
/// or "no device name after 'alsa:'".
DeviceChoice ParseDeviceChoice(std::string_view value);

/// The value as --device takes it: "pipewire", "alsa:hw:0,0"; "automatic"
/// for the automatic choice.
std::string DeviceChoiceText(const DeviceChoice& choice);

}  // namespace audio::output
