// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/shared_library.h"
#include "audio/sndfile_library.h"
#include "audio/soxr_library.h"

namespace audio {
namespace {

SndfileLibrary LoadSndfile(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::sf_open_fd)>("sf_open_fd"),
      library.Get<decltype(&::sf_close)>("sf_close"),
      library.Get<decltype(&::sf_seek)>("sf_seek"),
      library.Get<decltype(&::sf_readf_float)>("sf_readf_float"),
      library.Get<decltype(&::sf_command)>("sf_command"),
  };
}

SoxrLibrary LoadSoxr(const SharedLibrary& library) {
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

const SndfileLibrary& Sndfile() {
  static const SharedLibrary library("libsndfile.so.1");
  static const SndfileLibrary functions = LoadSndfile(library);
  return functions;
}

const SoxrLibrary& Soxr() {
  static const SharedLibrary library("libsoxr.so.0");
  static const SoxrLibrary functions = LoadSoxr(library);
  return functions;
}

}  // namespace audio
