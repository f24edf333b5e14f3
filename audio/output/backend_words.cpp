// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/device_choice.h"

namespace audio::output {

// Maps each --device word to its backend; the static array outlives every caller, so the returned
// span never dangles.
std::span<const BackendWord> BackendWords() {
  static constexpr BackendWord kBackendWords[] = {
      {"pipewire", Backend::kPipeWire},
      {"pulse", Backend::kPulse},
      {"alsa", Backend::kAlsa},
  };
  return kBackendWords;
}

}  // namespace audio::output
