// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/device_choice.h"

#include <algorithm>

namespace audio::output {
namespace {

// "pipewire, pulse or alsa": the words of this build's backends.
std::string BackendList() {
  // Puts ", " between words and " or " before the last: three words give "pipewire, pulse or
  // alsa", a single word stands alone.
  const auto backends = Backends();
  std::string list;
  for (std::size_t index = 0; index < backends.size(); ++index) {
    if (index > 0) list += index + 1 == backends.size() ? " or " : ", ";
    list += backends[index].word;
  }
  return list;
}

}  // namespace

DeviceChoice ParseDeviceChoice(std::string_view value) {
  // Without a colon, colon is npos and the whole value is the word; "alsa:hw:0,0" splits at its
  // first colon only, so the name keeps "hw:0,0".
  const std::size_t colon = value.find(':');
  const std::string_view word = value.substr(0, colon);
  const auto backends = Backends();
  const auto found = std::find_if(backends.begin(), backends.end(),
                                  [word](const Backend& backend) { return backend.word == word; });
  if (found == backends.end()) {
    throw DeviceChoiceError("unknown audio backend '" + std::string(word) + "': " + BackendList());
  }
  if (colon == std::string_view::npos) return {&*found, {}};
  const std::string_view name = value.substr(colon + 1);
  // "alsa:" is refused; the backend's default is written as the word alone.
  if (name.empty()) throw DeviceChoiceError("no device name after '" + std::string(value) + "'");
  return {&*found, std::string(name)};
}

std::string DeviceChoiceText(const DeviceChoice& choice) {
  if (choice.backend == nullptr) return "automatic";
  std::string text(choice.backend->word);
  // For a backend choice, ParseDeviceChoice reads this text back to an equal choice.
  if (!choice.name.empty()) text += ":" + choice.name;
  return text;
}

}  // namespace audio::output
