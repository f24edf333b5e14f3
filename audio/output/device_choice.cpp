// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/device_choice.h"

#include <algorithm>

namespace audio::output {
namespace {

// "pipewire, pulse or alsa": the words of this build's backends.
std::string BackendList() {
  const auto words = BackendWords();
  std::string list;
  for (std::size_t index = 0; index < words.size(); ++index) {
    if (index > 0) list += index + 1 == words.size() ? " or " : ", ";
    list += words[index].word;
  }
  return list;
}

}  // namespace

DeviceChoice ParseDeviceChoice(std::string_view value) {
  const std::size_t colon = value.find(':');
  const std::string_view word = value.substr(0, colon);
  const auto words = BackendWords();
  const auto found = std::find_if(words.begin(), words.end(),
                                  [word](const BackendWord& entry) { return entry.word == word; });
  if (found == words.end()) {
    throw DeviceChoiceError("unknown audio backend '" + std::string(word) + "': " + BackendList());
  }
  if (colon == std::string_view::npos) return {found->backend, {}};
  const std::string_view name = value.substr(colon + 1);
  if (name.empty()) throw DeviceChoiceError("no device name after '" + std::string(value) + "'");
  return {found->backend, std::string(name)};
}

std::string DeviceChoiceText(const DeviceChoice& choice) {
  const auto words = BackendWords();
  const auto found = std::find_if(words.begin(), words.end(), [&](const BackendWord& entry) {
    return entry.backend == choice.backend;
  });
  if (found == words.end()) return "automatic";
  std::string text(found->word);
  if (!choice.name.empty()) text += ":" + choice.name;
  return text;
}

}  // namespace audio::output
