// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <system_error>

namespace audio::output {

/// The error category of ALSA's results: a code is the positive errno (or
/// ALSA's own code), its message snd_strerror's text.
const std::error_category& AlsaCategory() noexcept;

/// Throws std::system_error "<what>: <snd_strerror>" when `result` (an ALSA
/// result) is negative; returns it otherwise.
long CheckAlsa(long result, const std::string& what);

}  // namespace audio::output
