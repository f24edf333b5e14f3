// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/signal/soxr_functions.h"

#include "audio/access/shared_library.h"

namespace audio {
namespace {

// Resolves all seven symbols up front; a missing one throws from Get, so no partial table is ever
// returned.
SoxrFunctions LoadSoxr(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::soxr_io_spec)>("soxr_io_spec"),
      library.Get<decltype(&::soxr_quality_spec)>("soxr_quality_spec"),
      library.Get<decltype(&::soxr_create)>("soxr_create"),
      library.Get<decltype(&::soxr_process)>("soxr_process"),
      library.Get<decltype(&::soxr_clear)>("soxr_clear"),
      library.Get<decltype(&::soxr_delete)>("soxr_delete"),
      library.Get<decltype(&::soxr_version)>("soxr_version"),
  };
}

}  // namespace

const SoxrFunctions& Soxr() {
  // Loaded on the first call and kept for the program's life, as the function pointers in the
  // table need it loaded.
  static const SharedLibrary library("libsoxr.so.0");
  static const SoxrFunctions functions = LoadSoxr(library);
  return functions;
}

}  // namespace audio
