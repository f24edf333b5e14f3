// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

namespace audio {

/// The versions of the libraries the audio library runs on, as loaded, in
/// one line: "libmpg123 1.31.2, libsndfile 1.2.0, ...". Loads the libraries
/// that are otherwise loaded only when needed (libsndfile, libsoxr,
/// libasound) to ask them; throws std::runtime_error when one cannot be.
std::string LibraryVersions();

}  // namespace audio
