// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <optional>
#include <span>
#include <string>

#include "audio/effects/effects.h"
#include "audio/library/repetition.h"
#include "audio/output/device_choice.h"
#include "audio/output/output.h"

namespace app {

/// The output to play on: the value of --device when given, else that of
/// VESKAR_AUDIO_DEVICE when set and not empty, else the automatic choice.
/// Throws audio::output::DeviceChoiceError for a value that names no
/// output (prefixed "VESKAR_AUDIO_DEVICE: " when it came from there).
audio::output::DeviceChoice ChooseDevice(const std::optional<std::string>& option);

/// How the player's stream shows in the servers' mixers: the application
/// "VeskarAudioPlayer", role "Music", no media name yet.
audio::output::StreamIdentity PlayerIdentity();

/// Plays the request in `arguments` on `device` through `effects`, as often
/// as `repetition` says, and returns the exit status once the sound (the
/// last repetition) is over. A signal that stops the sound ends the process
/// by it.
int RunPlayer(std::span<const std::string> arguments, const audio::output::DeviceChoice& device,
              const audio::Effects& effects = {}, const audio::Repetition& repetition = {});

/// --list-devices: each value --device accepts, and what it is, on stdout.
int PrintDevices();

/// --help: the usage on stdout.
int PrintUsage();
/// --version: our version and those of the libraries we play with.
int PrintVersion();
/// --print-request: the request step's result as JSON, nothing played.
int PrintRequest(std::span<const std::string> arguments);

}  // namespace app
