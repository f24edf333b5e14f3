#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output/output.h"

namespace audio::output {

/// The ALSA playback PCM `pcm` ("default", "dmix", "hw:0,0", ...). Throws
/// std::system_error when it cannot be opened or set up.
std::unique_ptr<Output> OpenAlsaOutput(const std::string& pcm, const StreamIdentity& identity);

/// ALSA's PCM hints for playback ("alsa:NAME").
std::vector<DeviceEntry> ListAlsaDevices();

}  // namespace audio::output
