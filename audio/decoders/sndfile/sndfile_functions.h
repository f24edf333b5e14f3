// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <sndfile.h>

namespace audio {

/// The functions of libsndfile the audio library uses, loaded on first use.
struct SndfileFunctions {
  decltype(&::sf_open_fd) open_fd;
  decltype(&::sf_close) close;
  decltype(&::sf_seek) seek;
  decltype(&::sf_readf_float) readf_float;
  decltype(&::sf_command) command;
  decltype(&::sf_strerror) strerror;
};

/// libsndfile, loaded the first time it is asked for (thread-safe). Throws
/// std::runtime_error when it cannot be loaded.
const SndfileFunctions& Sndfile();

}  // namespace audio
