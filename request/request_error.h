// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <stdexcept>
#include <string>

namespace request {

/// A request that cannot be played as given (the caller's mistake, not the
/// file's or the device's).
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A text that should have been an integer is not one. Its message is
/// "'<text>' ist kein gültiger Integerwert".
class EConvertError : public RequestError {
 public:
  explicit EConvertError(const std::string& text);
};

}  // namespace request
