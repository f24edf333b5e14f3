// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/error_context.h"

#include <exception>
#include <stdexcept>

namespace audio::output {

std::system_error WithContext(const std::system_error& error, const std::string& context) {
  // system_error appends ": <code's message>" to what it is given; take that
  // off so that the message does not come out twice.
  std::string what = error.what();
  if (what == error.code().message()) return std::system_error(error.code(), context);
  const std::string suffix = ": " + error.code().message();
  if (what.ends_with(suffix)) what.resize(what.size() - suffix.size());
  return std::system_error(error.code(), context + ": " + what);
}

void RethrowWithContext(const std::string& context) {
  try {
    throw;
  } catch (const std::system_error& error) {
    throw WithContext(error, context);
  } catch (const std::exception& error) {
    throw std::runtime_error(context + ": " + error.what());
  }
}

}  // namespace audio::output
