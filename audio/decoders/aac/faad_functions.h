// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <neaacdec.h>

namespace audio {

/// The functions of libfaad2 the AAC decoder uses, loaded on first use.
struct FaadFunctions {
  decltype(&::NeAACDecOpen) open;
  decltype(&::NeAACDecGetCurrentConfiguration) get_configuration;
  decltype(&::NeAACDecSetConfiguration) set_configuration;
  decltype(&::NeAACDecInit2) init2;
  decltype(&::NeAACDecDecode) decode;
  decltype(&::NeAACDecClose) close;
  decltype(&::NeAACDecGetErrorMessage) error_message;
};

/// libfaad2, loaded the first time it is asked for (thread-safe). Throws
/// std::runtime_error when it cannot be loaded.
const FaadFunctions& Faad();

}  // namespace audio
