// SPDX-License-Identifier: GPL-2.0-or-later
// Opening an output on Windows: WASAPI, on the default render endpoint or
// the one --device names.

#include "audio/output/open_output.h"

#include <exception>

#include "audio/output/error_context.h"
#include "audio/output/wasapi/wasapi_output.h"

namespace audio::output {

std::unique_ptr<Output> OpenOutput(const DeviceChoice& choice, const StreamIdentity& identity) {
  const DeviceChoice wasapi{Backend::kWasapi, choice.name};
  try {
    return OpenWasapiOutput(choice.name, identity);
  } catch (...) {
    RethrowWithContext("cannot open audio device '" + DeviceChoiceText(wasapi) + "'");
  }
}

std::vector<DeviceEntry> ListDevices() {
  std::vector<DeviceEntry> devices{{"wasapi", "the default audio output"}};
  for (DeviceEntry& entry : ListWasapiDevices()) devices.push_back(std::move(entry));
  return devices;
}

}  // namespace audio::output
