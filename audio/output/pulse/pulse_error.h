// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <system_error>

namespace audio::output::pulse {

/// The error category of libpulse's error codes (PA_ERR_*): a code's
/// message is pa_strerror's text ("Connection refused", "No such entity").
/// Only used once libpulse is loaded.
const std::error_category& PulseCategory() noexcept;

/// A std::system_error of libpulse's `code` with `what` in front of its
/// message: "<what>: <pa_strerror>".
std::system_error PulseError(int code, const std::string& what);

}  // namespace audio::output::pulse
