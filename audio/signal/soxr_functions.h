// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <soxr.h>

namespace audio {

/// The functions of libsoxr the audio library uses, loaded on first use.
struct SoxrFunctions {
  decltype(&::soxr_io_spec) io_spec;
  decltype(&::soxr_quality_spec) quality_spec;
  decltype(&::soxr_create) create;
  decltype(&::soxr_process) process;
  decltype(&::soxr_clear) clear;
  decltype(&::soxr_delete) destroy;
  decltype(&::soxr_version) version;
};

/// libsoxr, loaded the first time it is asked for (thread-safe). Throws
/// std::runtime_error when it cannot be loaded.
const SoxrFunctions& Soxr();

}  // namespace audio
