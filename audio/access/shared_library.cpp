// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/access/shared_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace audio {
namespace {

// dlerror's text of the latest failure, or a fixed phrase when it reports none.
std::string LastError() {
  const char* error = dlerror();
  return error != nullptr ? error : "unknown error";
}

}  // namespace

// RTLD_NOW resolves every symbol at load, so unresolved ones fail here; RTLD_LOCAL keeps its
// symbols out of later lookups by other libraries.
SharedLibrary::SharedLibrary(const std::string& name)
    : name_(name), handle_(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + name + ": " + LastError());
}

void* SharedLibrary::Address(const char* symbol) const {
  // Clears an earlier error, so that LastError below reports this lookup's own failure.
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (address == nullptr) {
    throw std::runtime_error("cannot find " + std::string(symbol) + " in " + name_ + ": " +
                             LastError());
  }
  return address;
}

}  // namespace audio
