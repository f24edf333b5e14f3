// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/open_output.h"

#include <exception>

#include "audio/output/error_context.h"

namespace audio::output {
namespace {

[[noreturn]] void RethrowNaming(const DeviceChoice& choice) {
  RethrowWithContext("cannot open audio device '" + DeviceChoiceText(choice) + "'");
}

std::unique_ptr<Output> Open(const DeviceChoice& choice, const StreamIdentity& identity) {
  try {
    return choice.backend->open(choice.name, identity);
  } catch (...) {
    RethrowNaming(choice);
  }
}

DeviceChoice AutomaticChoice(const Backend& backend) {
  return {&backend, std::string(backend.automatic_device)};
}

// Each step of the automatic choice gives way to the next only when its
// server is not there at all: a server that answers but fails is an error.
std::unique_ptr<Output> OpenIfServerAnswers(const Backend& backend,
                                            const StreamIdentity& identity) {
  const DeviceChoice choice = AutomaticChoice(backend);
  try {
    return backend.open(choice.name, identity);
  } catch (const ServerAbsent&) {
    if (!backend.has_server) RethrowNaming(choice);
    return nullptr;
  } catch (...) {
    RethrowNaming(choice);
  }
}

std::unique_ptr<Output> OpenAutomatically(const StreamIdentity& identity) {
  const auto backends = Backends();
  for (const Backend& backend : backends.first(backends.size() - 1)) {
    if (auto output = OpenIfServerAnswers(backend, identity)) return output;
  }
  return Open(AutomaticChoice(backends.back()), identity);
}

// The backends with a server, the one that played first.
std::vector<const Backend*> ServerBackends(const Backend& played) {
  std::vector<const Backend*> order{&played};
  for (const Backend& backend : Backends()) {
    if (backend.has_server && &backend != &played) order.push_back(&backend);
  }
  return order;
}

// The backend's own value comes first: it plays on whatever the server or
// ALSA takes as the default.
void AppendDevices(std::vector<DeviceEntry>& devices, const Backend& backend) {
  std::vector<DeviceEntry> found = backend.list();
  devices.push_back({std::string(backend.word), std::string(backend.default_description)});
  for (DeviceEntry& entry : found) devices.push_back(std::move(entry));
}

}  // namespace

std::unique_ptr<Output> OpenOutput(const DeviceChoice& choice, const StreamIdentity& identity) {
  if (choice.backend == nullptr) return OpenAutomatically(identity);
  return Open(choice, identity);
}

std::unique_ptr<Output> ReopenOutput(const DeviceChoice& choice, const std::string& lost,
                                     const StreamIdentity& identity) {
  if (choice.backend != nullptr) return Open(choice, identity);
  const Backend* played = nullptr;
  try {
    played = ParseDeviceChoice(lost).backend;
  } catch (const DeviceChoiceError&) {
    // Not a backend's name: the automatic choice as at the start.
  }
  if (played == nullptr || !played->has_server) return OpenAutomatically(identity);
  for (const Backend* backend : ServerBackends(*played)) {
    if (auto output = OpenIfServerAnswers(*backend, identity)) return output;
  }
  throw ServerAbsent("no sound server answers");
}

std::vector<DeviceEntry> ListDevices() {
  std::vector<DeviceEntry> devices;
  for (const Backend& backend : Backends()) {
    try {
      AppendDevices(devices, backend);
    } catch (const ServerAbsent&) {
      if (!backend.has_server) throw;
      // No server, no sinks to offer.
    }
  }
  return devices;
}

}  // namespace audio::output
