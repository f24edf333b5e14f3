// SPDX-License-Identifier: GPL-2.0-or-later
// The outputs on Windows: WASAPI is the one backend, on the default render
// endpoint or the one --device names.

#include "audio/output/backends.h"

#include "audio/output/wasapi/wasapi_output.h"

namespace audio::output {

std::span<const Backend> Backends() {
  static constexpr Backend kBackends[] = {
      {"wasapi", "the default audio output", OpenWasapiOutput, ListWasapiDevices, false, ""},
  };
  static_assert(IsBackendTable(kBackends));
  return kBackends;
}

std::string OutputSystemVersion() { return "WASAPI"; }

}  // namespace audio::output
