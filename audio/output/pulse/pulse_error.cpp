// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pulse/pulse_error.h"

#include "audio/output/pulse/pulse_functions.h"

namespace audio::output::pulse {
namespace {

class PulseErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "pulse"; }
  std::string message(int code) const override {
    const char* text = Pulse().strerror(code);
    // pa_strerror may give null for a code it does not know, so code 9999 then reads "unknown
    // error 9999".
    return text != nullptr ? text : "unknown error " + std::to_string(code);
  }
};

}  // namespace

const std::error_category& PulseCategory() noexcept {
  // A function-local static is built once, thread-safely, so every PulseError refers to the same
  // category object.
  static const PulseErrorCategory category;
  return category;
}

std::system_error PulseError(int code, const std::string& what) {
  return std::system_error(code, PulseCategory(), what);
}

}  // namespace audio::output::pulse
