#include "audio/alsa_error.h"

#include <alsa/asoundlib.h>

namespace audio {
namespace {

class AlsaErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "alsa"; }
  std::string message(int code) const override { return snd_strerror(code); }
};

}  // namespace

const std::error_category& AlsaCategory() noexcept {
  static const AlsaErrorCategory category;
  return category;
}

long CheckAlsa(long result, const std::string& what) {
  if (result < 0) throw std::system_error(static_cast<int>(-result), AlsaCategory(), what);
  return result;
}

std::system_error WithContext(const std::system_error& error, const std::string& context) {
  // system_error appends ": <code's message>" to what it is given; take that
  // off so that the message does not come out twice.
  std::string what = error.what();
  if (what == error.code().message()) return std::system_error(error.code(), context);
  const std::string suffix = ": " + error.code().message();
  if (what.ends_with(suffix)) what.resize(what.size() - suffix.size());
  return std::system_error(error.code(), context + ": " + what);
}

}  // namespace audio
