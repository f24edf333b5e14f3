// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/backends.h"

#include "audio/output/alsa/alsa_functions.h"
#include "audio/output/alsa/alsa_output.h"
#include "audio/output/pipewire/pipewire_output.h"
#include "audio/output/pulse/pulse_output.h"

namespace audio::output {
namespace {

// ALSA names no stream, and its default is a PCM like any other.
std::unique_ptr<Output> OpenAlsa(const std::string& pcm, const StreamIdentity&) {
  return OpenAlsaOutput(pcm.empty() ? "default" : pcm);
}

}  // namespace

std::span<const Backend> Backends() {
  // The sound servers first, each only where it answers; ALSA, which is
  // always there, last.
  static constexpr Backend kBackends[] = {
      {"pipewire", "the PipeWire server's default sink", OpenPipeWireOutput, ListPipeWireDevices,
       true, ""},
      {"pulse", "the PulseAudio server's default sink", OpenPulseOutput, ListPulseDevices, true,
       ""},
      {"alsa", "ALSA's default PCM", OpenAlsa, ListAlsaDevices, false, "default"},
  };
  static_assert(IsBackendTable(kBackends));
  return kBackends;
}

std::string OutputSystemVersion() { return std::string("ALSA ") + Alsa().asoundlib_version(); }

}  // namespace audio::output
