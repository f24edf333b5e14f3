// SPDX-License-Identifier: GPL-2.0-or-later
#include "serve/event.h"

#include <nlohmann/json.hpp>

namespace serve::event {
namespace {

// Built by hand around the id, which is already JSON text and goes out as
// the caller sent it (numbers keep their spelling, objects their order).
std::string Line(std::string_view name, std::string_view id, std::string_view rest = {}) {
  std::string line = "{\"event\":\"";
  line += name;
  line += '"';
  if (!id.empty()) {
    line += ",\"id\":";
    line += id;
  }
  line += rest;
  line += "}\n";
  return line;
}

std::string Frames(std::uint64_t frames) { return ",\"frames\":" + std::to_string(frames); }

std::string RepetitionField(std::uint32_t repetition) {
  return repetition == 0 ? std::string() : ",\"repetition\":" + std::to_string(repetition);
}

// A message may hold any bytes (a path's); what is not UTF-8 is replaced.
std::string Text(std::string_view message) {
  return nlohmann::json(std::string(message))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string Ready() { return Line("ready", {}); }

std::string Started(std::string_view id, std::uint32_t repetition) {
  return Line("started", id, RepetitionField(repetition));
}

std::string Ended(std::string_view id, std::uint64_t frames, std::uint32_t repetition) {
  return Line("ended", id, RepetitionField(repetition) + Frames(frames));
}

std::string Stopped(std::string_view id, std::uint64_t frames, std::uint32_t repetition) {
  return Line("stopped", id, RepetitionField(repetition) + Frames(frames));
}

std::string Paused(std::string_view id, std::uint64_t frames) {
  return Line("paused", id, Frames(frames));
}

std::string Resumed(std::string_view id, std::uint64_t frames) {
  return Line("resumed", id, Frames(frames));
}

std::string Position(std::string_view id, std::optional<std::uint64_t> frames) {
  return Line("position", id, frames ? Frames(*frames) : ",\"frames\":null");
}

std::string Error(std::string_view id, int status, std::string_view message) {
  return Line("error", id,
              ",\"status\":" + std::to_string(status) + ",\"message\":" + Text(message));
}

std::string OutputLost(std::string_view message) {
  return Line("output", {}, ",\"state\":\"lost\",\"message\":" + Text(message));
}

std::string OutputRestored() { return Line("output", {}, ",\"state\":\"restored\""); }

}  // namespace serve::event
