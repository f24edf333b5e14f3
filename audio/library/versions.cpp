// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/versions.h"

#include <mpg123.h>
#include <vorbis/codec.h>

#include <array>
#include <string_view>

#include "audio/decoders/sndfile/sndfile_functions.h"
#include "audio/output/backends.h"
#include "audio/signal/soxr_functions.h"

namespace audio {
namespace {

// Libraries name themselves "libsndfile-1.2.0", "libsoxr-0.1.3".
std::string WithoutName(std::string_view version) {
  if (const auto dash = version.rfind('-'); dash != std::string_view::npos) {
    version.remove_prefix(dash + 1);
  }
  return std::string(version);
}

std::string SndfileVersion() {
  std::array<char, 128> text{};
  Sndfile().command(nullptr, SFC_GET_LIB_VERSION, text.data(), static_cast<int>(text.size()));
  return WithoutName(text.data());
}

}  // namespace

std::string LibraryVersions() {
  // libmpg123 of this age cannot tell its version at run time.
  return std::string("libmpg123 ") + VESKAR_MPG123_VERSION + ", libsndfile " + SndfileVersion() +
         ", libvorbis (" + vorbis_version_string() + "), libsoxr " + WithoutName(Soxr().version()) +
         ", " + output::OutputSystemVersion();
}

}  // namespace audio
