// SPDX-License-Identifier: GPL-2.0-or-later
#include "serve/command.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "audio/effects/effects.h"
#include "audio/library/repetition.h"

namespace serve {
namespace {

using Json = nlohmann::json;

// An empty line also counts as blank, since all_of holds on no characters, so ParseCommand returns
// nothing for it as well as for one of only spaces, tabs and carriage returns.
bool Blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// The parser keeps its own stack, but a value nested a million deep would
// still be built and torn down; nothing a caller sends needs more than a
// few levels, so such a line is refused before it is parsed.
bool NestedTooDeep(std::string_view line) {
  // Counts the opening brackets still open, outside strings only. In {"a":"[[["} the brackets
  // inside the string are skipped, so the depth never passes 1.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : line) {
    if (inString) {
      // Tracks a backslash so that an escaped quote such as \" does not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Refuses as soon as the count passes kMaxNesting: the 33rd "[" in a row trips it, while 32
      // nested levels still reach the parser.
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Json Parse(std::string_view line) {
  if (NestedTooDeep(line)) {
    // The id is empty because the line has not been parsed yet, so the error cannot name one.
    throw CommandError(
        "the command is nested more than " + std::to_string(kMaxNesting) + " levels deep", {});
  }
  try {
    return Json::parse(line);
  } catch (const Json::exception&) {
    // A parse error, or a number too large for a double (out_of_range).
    throw CommandError("the command is not valid JSON", {});
  }
}

// dump gives compact JSON text, so an id of 7 becomes 7 and "a" becomes "a" with its quotes. That
// text is what the events put back unchanged.
std::string IdOf(const Json& command) {
  const auto id = command.find("id");
  return id == command.end() ? std::string() : id->dump();
}

// Only JSON integers pass. 3.0 is stored as a floating-point number and is refused.
// 9223372036854775808 parses as unsigned and is refused as out of range rather than wrapping to a
// negative value.
std::int64_t Integer(const Json& object, const char* field, std::int64_t absent,
                     const std::string& id) {
  const auto value = object.find(field);
  if (value == object.end()) return absent;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw CommandError(std::string("\"") + field + "\" is out of range", id);
    }
    return value->get<std::int64_t>();
  }
  throw CommandError(std::string("\"") + field + "\" must be an integer", id);
}

void RefuseUnknownFields(const Json& object, std::span<const char* const> known,
                         const std::string& what, const std::string& id) {
  // The first key missing from `known` stops the command, in the order the object iterates its
  // keys.
  for (const auto& field : object.items()) {
    const std::string& key = field.key();
    if (std::find_if(known.begin(), known.end(), [&](const char* name) { return key == name; }) ==
        known.end()) {
      throw CommandError(what + " has no field \"" + key + "\"", id);
    }
  }
}

// Absent numbers default to 0, which means the file's beginning and, for the duration, the end of
// the file.
RequestFields FieldsOf(const Json& request, const std::string& id) {
  static constexpr std::array<const char*, 3> kFields = {"path", "start_ticks", "duration_ms"};
  RefuseUnknownFields(request, kFields, "a request", id);
  const auto path = request.find("path");
  if (path == request.end() || !path->is_string()) {
    throw CommandError("a request needs a \"path\" string", id);
  }
  RequestFields fields{path->get<std::string>(), Integer(request, "start_ticks", 0, id),
                       Integer(request, "duration_ms", 0, id)};
  if (fields.startTicks < 0) throw CommandError("\"start_ticks\" is negative", id);
  if (fields.durationMs < 0) throw CommandError("\"duration_ms\" is negative", id);
  return fields;
}

// Any JSON number counts, whole or not, as long as it lies inside the range. A numeric string such
// as "1" is refused.
std::optional<double> NumberIn(const Json& command, const char* field,
                               const audio::EffectRange& range, const std::string& id) {
  const auto value = command.find(field);
  if (value == command.end()) return std::nullopt;
  if (!value->is_number() || !range.Contains(value->get<double>()))
    throw CommandError(std::string("\"") + field + "\" must be " + std::string(range.text), id);
  return value->get<double>();
}

// "replaygain": a mode's name, true (the track's) or false (none).
void TakeReplayGain(const Json& command, const std::string& id, EffectFields& effects) {
  // The outer optional records that the field was given. An empty inner one means false. A name
  // that ReplayGainNamed does not know, or any other type, ends up with no mode and is not false,
  // so it is refused.
  const auto field = command.find("replaygain");
  if (field == command.end()) return;
  std::optional<audio::ReplayGain> mode;
  if (field->is_string()) {
    mode = audio::ReplayGainNamed(field->get<std::string>());
  } else if (*field == true) {
    mode = audio::ReplayGain::kTrack;
  }
  if (!mode && *field != false)
    throw CommandError("\"replaygain\" must be \"track\", \"album\", true or false", id);
  effects.replayGain.emplace(mode);
}

EffectFields EffectsOf(const Json& command, const std::string& id) {
  EffectFields effects{NumberIn(command, "tempo", audio::kTempoRange, id),
                       NumberIn(command, "gain_db", audio::kGainRange, id), std::nullopt};
  TakeReplayGain(command, id, effects);
  const auto normalize = command.find("normalize");
  if (normalize == command.end()) return effects;
  // Even false sets the outer optional, with an empty inner value, so it overrides the server's
  // default normalization instead of leaving it in place.
  if (normalize->is_boolean()) {
    // false: none, also when the command line asked for one.
    effects.loudness.emplace();
    if (*normalize == true) effects.loudness->emplace(audio::kDefaultLoudness);
  } else if (normalize->is_number() && audio::kLoudnessRange.Contains(normalize->get<double>())) {
    effects.loudness.emplace(normalize->get<double>());
  } else {
    throw CommandError(
        "\"normalize\" must be true, false or " + std::string(audio::kLoudnessRange.text), id);
  }
  return effects;
}

std::optional<std::uint32_t> WholeIn(const Json& command, const char* field,
                                     const audio::WholeRange& range, const std::string& id) {
  const auto value = command.find(field);
  if (value == command.end()) return std::nullopt;
  std::optional<std::uint32_t> whole;
  // A value that is not a number never reaches range.Whole, so it leaves `whole` empty and gets
  // the same message as an out-of-range one.
  if (value->is_number()) whole = range.Whole(value->get<double>());
  if (!whole)
    throw CommandError(std::string("\"") + field + "\" must be " + std::string(range.text), id);
  return whole;
}

PlayCommand PlayOf(const Json& command, const std::string& id) {
  static constexpr std::array<const char*, 8> kFields = {
      "play", "id", "tempo", "gain_db", "normalize", "replaygain", "repeat", "gap_ms"};
  RefuseUnknownFields(command, kFields, "a play command", id);
  // ParseCommand calls this only after finding "play", so the const lookup always has a key to
  // find.
  const Json& request = command["play"];
  PlayCommand play;
  if (request.is_string())
    play = {request.get<std::string>(), id, EffectsOf(command, id)};
  else if (request.is_object())
    play = {FieldsOf(request, id), id, EffectsOf(command, id)};
  else
    throw CommandError("\"play\" must be a string or an object", id);
  // These are read after the request and the effects, so an error in those is reported first.
  play.repeat = WholeIn(command, "repeat", audio::kRepeatRange, id);
  play.gapMilliseconds = WholeIn(command, "gap_ms", audio::kGapRange, id);
  return play;
}

// stop, quit, pause and position carry nothing but themselves (and an id, which no event
// about them uses but which a caller may send with every command).
template <typename CommandType>
CommandType FlagOf(const Json& command, const char* name, const std::string& id) {
  const std::array<const char*, 2> fields = {name, "id"};
  RefuseUnknownFields(command, fields, std::string("a ") + name + " command", id);
  // The test compares with true itself, so 1 or "yes" is refused.
  if (command[name] != true) throw CommandError(std::string("\"") + name + "\" must be true", id);
  // The command structs come back empty. ParseCommand fills in the id for pause and position,
  // whose answers need it.
  return {};
}

// How far back a resume may go, in ms.
constexpr audio::WholeRange kBackRange{0, static_cast<std::uint32_t>(kMaxBackMs),
                                       "a whole number from 0 to 86400000"};

ResumeCommand ResumeOf(const Json& command, const std::string& id) {
  static constexpr std::array<const char*, 2> kFields = {"resume", "id"};
  RefuseUnknownFields(command, kFields, "a resume command", id);
  const Json& resume = command["resume"];
  // A bare true resumes exactly where the sound stopped, with back_ms 0.
  if (resume == true) return {0, id};
  if (!resume.is_object())
    throw CommandError("\"resume\" must be true or an object with \"back_ms\"", id);
  static constexpr std::array<const char*, 1> kResumeFields = {"back_ms"};
  RefuseUnknownFields(resume, kResumeFields, "\"resume\"", id);
  // An empty object is accepted and also gives 0.
  return {WholeIn(resume, "back_ms", kBackRange, id).value_or(0), id};
}

}  // namespace

// The keys are tried in a fixed order. A line holding both "play" and "stop" goes to PlayOf, which
// then refuses "stop" as an unknown field.
std::optional<Command> ParseCommand(std::string_view line) {
  if (Blank(line)) return std::nullopt;
  const Json command = Parse(line);
  if (!command.is_object()) throw CommandError("a command must be a JSON object", {});
  // The id is read before any other check, so every later error can carry it, even on an unknown
  // command.
  const std::string id = IdOf(command);
  if (command.contains("play")) return PlayOf(command, id);
  if (command.contains("stop")) return FlagOf<StopCommand>(command, "stop", id);
  if (command.contains("quit")) return FlagOf<QuitCommand>(command, "quit", id);
  if (command.contains("pause")) {
    PauseCommand pause = FlagOf<PauseCommand>(command, "pause", id);
    // FlagOf leaves the id empty, so it is set here.
    pause.id = id;
    return pause;
  }
  if (command.contains("resume")) return ResumeOf(command, id);
  if (command.contains("position")) {
    PositionCommand position = FlagOf<PositionCommand>(command, "position", id);
    position.id = id;
    return position;
  }
  throw CommandError(
      "unknown command: expected \"play\", \"stop\", \"quit\", \"pause\", \"resume\" or "
      "\"position\"",
      id);
}

}  // namespace serve
