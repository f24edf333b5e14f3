// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/open_output.h"

#include <exception>

#include "audio/output/alsa/alsa_output.h"
#include "audio/output/error_context.h"
#include "audio/output/pipewire/pipewire_output.h"
#include "audio/output/pulse/pulse_output.h"

namespace audio::output {
namespace {

constexpr const char* kAlsaDefault = "default";

std::unique_ptr<Output> OpenBackend(const DeviceChoice& choice, const StreamIdentity& identity) {
  switch (choice.backend) {
    case Backend::kPipeWire:
      return OpenPipeWireOutput(choice.name, identity);
    case Backend::kPulse:
      return OpenPulseOutput(choice.name, identity);
    case Backend::kAlsa:
      return OpenAlsaOutput(choice.name.empty() ? kAlsaDefault : choice.name);
    case Backend::kAutomatic:
    case Backend::kWasapi:  // Windows only
      break;
  }
  throw std::logic_error("no backend chosen");
}

[[noreturn]] void RethrowNaming(const DeviceChoice& choice) {
  RethrowWithContext("cannot open audio device '" + DeviceChoiceText(choice) + "'");
}

std::unique_ptr<Output> Open(const DeviceChoice& choice, const StreamIdentity& identity) {
  try {
    return OpenBackend(choice, identity);
  } catch (...) {
    RethrowNaming(choice);
  }
}

// Each step of the automatic choice gives way to the next only when its
// server is not there at all: a server that answers but fails is an error.
std::unique_ptr<Output> OpenIfServerAnswers(Backend backend, const StreamIdentity& identity) {
  const DeviceChoice choice{backend, {}};
  try {
    return OpenBackend(choice, identity);
  } catch (const ServerAbsent&) {
    return nullptr;
  } catch (...) {
    RethrowNaming(choice);
  }
}

std::unique_ptr<Output> OpenAutomatically(const StreamIdentity& identity) {
  for (const Backend backend : {Backend::kPipeWire, Backend::kPulse}) {
    if (auto output = OpenIfServerAnswers(backend, identity)) return output;
  }
  return Open({Backend::kAlsa, kAlsaDefault}, identity);
}

// The backend's own value comes first: it plays on whatever the server or
// ALSA takes as the default.
void AppendDevices(std::vector<DeviceEntry>& devices, DeviceEntry backend,
                   std::vector<DeviceEntry> found) {
  devices.push_back(std::move(backend));
  for (DeviceEntry& entry : found) devices.push_back(std::move(entry));
}

template <typename List>
void AppendIfServerAnswers(std::vector<DeviceEntry>& devices, DeviceEntry backend, List list) {
  try {
    AppendDevices(devices, std::move(backend), list());
  } catch (const ServerAbsent&) {
    // No server, no sinks to offer.
  }
}

}  // namespace

std::unique_ptr<Output> OpenOutput(const DeviceChoice& choice, const StreamIdentity& identity) {
  if (choice.backend == Backend::kAutomatic) return OpenAutomatically(identity);
  return Open(choice, identity);
}

std::vector<DeviceEntry> ListDevices() {
  std::vector<DeviceEntry> devices;
  AppendIfServerAnswers(devices, {"pipewire", "the PipeWire server's default sink"},
                        ListPipeWireDevices);
  AppendIfServerAnswers(devices, {"pulse", "the PulseAudio server's default sink"},
                        ListPulseDevices);
  AppendDevices(devices, {"alsa", "ALSA's default PCM"}, ListAlsaDevices());
  return devices;
}

}  // namespace audio::output
