// SPDX-License-Identifier: GPL-2.0-or-later
// --device on Windows: WASAPI is the one backend.

#include "audio/output/device_choice.h"

#include <algorithm>
#include <iterator>

namespace audio::output {
namespace {

struct BackendWord {
  std::string_view word;
  Backend backend;
};

constexpr BackendWord kBackendWords[] = {
    {"wasapi", Backend::kWasapi},
};

}  // namespace

// Splits at the first colon only, so a name may itself hold colons: "wasapi:A:B" gives kWasapi
// with name "A:B", plain "wasapi" gives an empty name, and "wasapi:" or any other word throws
// DeviceChoiceError.
DeviceChoice ParseDeviceChoice(std::string_view value) {
  const std::size_t colon = value.find(':');
  // With no colon, npos makes substr take the whole value as the word.
  const std::string_view word = value.substr(0, colon);
  const auto* found = std::find_if(std::begin(kBackendWords), std::end(kBackendWords),
                                   [word](const BackendWord& entry) { return entry.word == word; });
  if (found == std::end(kBackendWords)) {
    throw DeviceChoiceError("unknown audio backend '" + std::string(word) + "': wasapi");
  }
  if (colon == std::string_view::npos) return {found->backend, {}};
  const std::string_view name = value.substr(colon + 1);
  if (name.empty()) throw DeviceChoiceError("no device name after '" + std::string(value) + "'");
  return {found->backend, std::string(name)};
}

// The inverse of ParseDeviceChoice: a backend not in the table reads as "automatic", and {kWasapi,
// "Speakers"} gives "wasapi:Speakers".
std::string DeviceChoiceText(const DeviceChoice& choice) {
  const auto* found =
      std::find_if(std::begin(kBackendWords), std::end(kBackendWords),
                   [&](const BackendWord& entry) { return entry.backend == choice.backend; });
  if (found == std::end(kBackendWords)) return "automatic";
  std::string text(found->word);
  if (!choice.name.empty()) text += ":" + choice.name;
  return text;
}

}  // namespace audio::output
