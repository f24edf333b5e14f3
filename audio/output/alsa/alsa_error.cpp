// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/alsa/alsa_error.h"

#include "audio/output/alsa/alsa_functions.h"

namespace audio::output {
namespace {

class AlsaErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "alsa"; }
  // The code is the positive value CheckAlsa stores, and snd_strerror turns it into text.
  std::string message(int code) const override { return Alsa().strerror(code); }
};

}  // namespace

const std::error_category& AlsaCategory() noexcept {
  // A function-local static gives one instance, so error codes compare equal by category address.
  static const AlsaErrorCategory category;
  return category;
}

long CheckAlsa(long result, const std::string& what) {
  // ALSA returns negative errno values, so -EBUSY is stored as EBUSY.
  if (result < 0) throw std::system_error(static_cast<int>(-result), AlsaCategory(), what);
  return result;
}

}  // namespace audio::output
