#pragma once

#include <memory>
#include <string>

namespace audio {

/// A shared library loaded at run time (dlopen), unloaded with its last
/// owner. The player loads the libraries that only some files need (for
/// instance libsndfile, with its encoders, and libsoxr, with OpenMP) when a
/// file first needs them, so that the common case starts without them.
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

  struct Closer {
    void operator()(void* handle) const noexcept;
  };
  std::string name_;
  std::unique_ptr<void, Closer> handle_;
};

}  // namespace audio
