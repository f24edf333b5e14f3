// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "audio/output/backends.h"

namespace audio::output {

/// Which output to open: a backend and, optionally, one of its devices.
struct DeviceChoice {
  /// An entry of Backends(); null for the automatic choice.
  const Backend* backend = nullptr;
  /// The backend's own name of the device (a PipeWire node, a PulseAudio
  /// sink, an ALSA PCM); empty for the backend's default.
  std::string name;

  bool operator==(const DeviceChoice&) const = default;
};

/// A value of --device or VESKAR_AUDIO_DEVICE that names no output.
class DeviceChoiceError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Reads BACKEND or BACKEND:NAME ("pipewire", "pulse:alsa_output.usb",
/// "alsa:hw:0,0": the name is everything after the first colon). Throws
/// DeviceChoiceError "unknown audio backend 'X': pipewire, pulse or alsa"
/// (the words of Backends(), in order) or "no device name after 'alsa:'".
DeviceChoice ParseDeviceChoice(std::string_view value);

/// The value as --device takes it: "pipewire", "alsa:hw:0,0"; "automatic"
/// for the automatic choice.
std::string DeviceChoiceText(const DeviceChoice& choice);

}  // namespace audio::output
