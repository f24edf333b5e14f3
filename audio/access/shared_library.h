// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

namespace audio {

/// A shared library loaded at run time (dlopen) and never unloaded: what its
/// functions made may live until the process exits, and unloading then
/// would only drop what the library allocated for itself (memory checkers
/// report it as lost). The player loads the libraries that only some files
/// or outputs need (for instance libsndfile, with its encoders, libsoxr,
/// with OpenMP, and each output's client library) when first needed, so
/// that the common case starts without them.
class SharedLibrary {
 public:
  /// Loads `name` (a soname such as "libsndfile.so.1"). Throws
  /// std::runtime_error "cannot load NAME: REASON" when it cannot.
  explicit SharedLibrary(const std::string& name);

  /// The function called `symbol`, as a pointer of type `Function`. Throws
  /// std::runtime_error when the library has no such symbol.
  template <typename Function>
  Function Get(const char* symbol) const {
    return reinterpret_cast<Function>(Address(symbol));
  }

 private:
  void* Address(const char* symbol) const;

  std::string name_;
  void* handle_;
};

}  // namespace audio
