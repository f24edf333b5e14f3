// SPDX-License-Identifier: GPL-2.0-or-later
// --device on Windows: WASAPI is the one backend.

#include "audio/output/device_choice.h"

namespace audio::output {

std::span<const BackendWord> BackendWords() {
  static constexpr BackendWord kBackendWords[] = {
      {"wasapi", Backend::kWasapi},
  };
  return kBackendWords;
}

}  // namespace audio::output
