// SPDX-License-Identifier: GPL-2.0-or-later
#include "serve/command.h"

#include <gtest/gtest.h>

#include <string>

namespace serve {
namespace {

// The effect fields of a play with "replaygain" alone.
EffectFields ReplayGainField(std::optional<audio::ReplayGain> mode) {
  EffectFields fields;
  // emplace sets replayGain even when mode is empty, so "replaygain": false differs from a play
  // that names no replaygain at all.
  fields.replayGain.emplace(mode);
  return fields;
}

// The id is kept as the JSON text sent. 7 becomes "7", a string keeps its quotes, an object is
// written back compactly, and a missing or null id gives an empty string. "normalize": true
// selects a -16 target and a number selects itself; "replaygain": true means track gain. A resume
// given as true or an empty object goes back 0 ms.
TEST(ParseCommand, ReadsEveryCommandAndKeepsTheIdAsSent) {
  struct Case {
    const char* line;
    Command command;
  };
  const Case cases[] = {
      {R"({"play": "lesson.mp3=20000000#80000000"})",
       PlayCommand{std::string("lesson.mp3=20000000#80000000"), "", {}}},
      {R"({"play": "a b.mp3", "id": 7})", PlayCommand{std::string("a b.mp3"), "7", {}}},
      {R"({"id": {"card": [1, "x"]}, "play": "f.wav"})",
       PlayCommand{std::string("f.wav"), R"({"card":[1,"x"]})", {}}},
      {R"({"play": {"path": "f.wav", "start_ticks": 10000000, "duration_ms": 500}, "id": "a"})",
       PlayCommand{RequestFields{"f.wav", 10'000'000, 500}, R"("a")", {}}},
      {R"({"play": {"path": "f.wav"}})", PlayCommand{RequestFields{"f.wav", 0, 0}, "", {}}},
      {R"({"play": "f.wav", "tempo": 0.75, "gain_db": -6, "normalize": true})",
       PlayCommand{std::string("f.wav"), "", {0.75, -6.0, std::optional(-16.0)}}},
      {R"({"play": "f.wav", "normalize": -23.5})",
       PlayCommand{std::string("f.wav"), "", {{}, {}, std::optional(-23.5)}}},
      {R"({"play": "f.wav", "normalize": false, "tempo": 4})",
       PlayCommand{std::string("f.wav"), "", {4.0, {}, std::optional<double>()}}},
      {R"({"play": "f.wav", "replaygain": "album"})",
       PlayCommand{std::string("f.wav"), "", ReplayGainField(audio::ReplayGain::kAlbum)}},
      {R"({"play": "f.wav", "replaygain": true})",
       PlayCommand{std::string("f.wav"), "", ReplayGainField(audio::ReplayGain::kTrack)}},
      {R"({"play": "f.wav", "replaygain": false})",
       PlayCommand{std::string("f.wav"), "", ReplayGainField(std::nullopt)}},
      {R"({"stop": true})", StopCommand{}},
      {R"({"quit": true, "id": null})", QuitCommand{}},
      {R"({"pause": true, "id": 4})", PauseCommand{"4"}},
      {R"({"resume": true})", ResumeCommand{0, ""}},
      {R"({"resume": {}, "id": 1})", ResumeCommand{0, "1"}},
      {R"({"resume": {"back_ms": 2500}})", ResumeCommand{2500, ""}},
      {R"({"resume": {"back_ms": 86400000}})", ResumeCommand{86'400'000, ""}},
      {R"({"position": true, "id": "p"})", PositionCommand{R"("p")"}},
  };
  // The variant index is compared for every command. The fields are compared for play, resume,
  // pause and position; stop and quit are checked by index alone.
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.line);
    const std::optional<Command> command = ParseCommand(testCase.line);
    ASSERT_TRUE(command.has_value());
    ASSERT_EQ(command->index(), testCase.command.index());
    if (const auto* play = std::get_if<PlayCommand>(&*command)) {
      const auto& expected = std::get<PlayCommand>(testCase.command);
      EXPECT_EQ(play->request, expected.request);
      EXPECT_EQ(play->id, expected.id);
      EXPECT_EQ(play->effects, expected.effects);
    }
    if (const auto* resume = std::get_if<ResumeCommand>(&*command)) {
      EXPECT_EQ(*resume, std::get<ResumeCommand>(testCase.command));
    }
    if (const auto* pause = std::get_if<PauseCommand>(&*command)) {
      EXPECT_EQ(pause->id, std::get<PauseCommand>(testCase.command).id);
    }
    if (const auto* position = std::get_if<PositionCommand>(&*command)) {
      EXPECT_EQ(position->id, std::get<PositionCommand>(testCase.command).id);
    }
  }
}

// repeat and gap_ms are each optional and independent of each other. A float with a whole value,
// such as 2.0 or 1e3, is accepted as that integer.
TEST(ParseCommand, ReadsTheRepetitionOfAPlay) {
  struct Case {
    const char* line;
    std::optional<std::uint32_t> repeat;
    std::optional<std::uint32_t> gap;
  };
  const Case cases[] = {
      {R"({"play": "f.wav"})", {}, {}},
      {R"({"play": "f.wav", "repeat": 3, "gap_ms": 250})", 3, 250},
      {R"({"play": {"path": "f.wav"}, "repeat": 100, "gap_ms": 60000})", 100, 60'000},
      {R"({"play": "f.wav", "repeat": 1, "gap_ms": 0})", 1, 0},
      // A whole number written as a float, as some callers' JSON does.
      {R"({"play": "f.wav", "repeat": 2.0, "gap_ms": 1e3})", 2, 1'000},
      {R"({"play": "f.wav", "gap_ms": 5})", {}, 5},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.line);
    const std::optional<Command> command = ParseCommand(testCase.line);
    ASSERT_TRUE(command.has_value());
    const auto& play = std::get<PlayCommand>(*command);
    EXPECT_EQ(play.repeat, testCase.repeat);
    EXPECT_EQ(play.gapMilliseconds, testCase.gap);
  }
}

// A line of only whitespace, \r included, yields no command rather than an error.
TEST(ParseCommand, ABlankLineIsNoCommand) {
  EXPECT_FALSE(ParseCommand("").has_value());
  EXPECT_FALSE(ParseCommand(" \t\r").has_value());
}

// The id is reported whenever the line parses to a JSON object that carries one, even if the
// command in it is unknown or invalid. A line that is not JSON reports an empty id.
TEST(ParseCommand, RefusesWhatIsNotACommandWithTheIdWhenItHasOne) {
  struct Case {
    std::string line;
    const char* message;
    const char* id;
  };
  // Invalid UTF-8 inside a string and a number too large for a double (1e400) both count as
  // invalid JSON. Nesting deeper than 32 levels is refused before the object check. The ranges
  // are: tempo 0.25 to 4, gain -60 to 24 dB, normalize -70 to -5 LUFS, repeat 1 to 100, gap 0 to
  // 60,000 ms and back_ms 0 to 86,400,000. Values beyond 64 bits, fractions where whole numbers
  // are needed, strings, booleans and null get the same message as out-of-range values. Fields
  // foreign to a command are refused by name.
  const Case cases[] = {
      {"{\"play\": ", "the command is not valid JSON", ""},
      {"\x01\xff\xfe garbage", "the command is not valid JSON", ""},
      {"{\"play\": \"\xc3\x28.mp3\"}", "the command is not valid JSON", ""},
      {R"({"play": {"path": "f.wav", "start_ticks": 1e400}})", "the command is not valid JSON", ""},
      {std::string(1000, '[') + std::string(1000, ']'),
       "the command is nested more than 32 levels deep", ""},
      {"[\"play\"]", "a command must be a JSON object", ""},
      {R"({"pauze": true, "id": 3})",
       "unknown command: expected \"play\", \"stop\", \"quit\", \"pause\", \"resume\" or "
       "\"position\"",
       "3"},
      {R"({"play": 5, "id": "x"})", "\"play\" must be a string or an object", "\"x\""},
      {R"({"play": "f.wav", "volume": 1})", "a play command has no field \"volume\"", ""},
      {R"({"play": {"start_ticks": 0}})", "a request needs a \"path\" string", ""},
      {R"({"play": {"path": "f.wav", "start": 0}})", "a request has no field \"start\"", ""},
      {R"({"play": {"path": "f.wav", "start_ticks": 1.5}})", "\"start_ticks\" must be an integer",
       ""},
      {R"({"play": {"path": "f.wav", "start_ticks": -1}})", "\"start_ticks\" is negative", ""},
      {R"({"play": {"path": "f.wav", "duration_ms": -5}})", "\"duration_ms\" is negative", ""},
      {R"({"play": {"path": "f.wav", "duration_ms": 9223372036854775808}})",
       "\"duration_ms\" is out of range", ""},
      {R"({"play": "f.wav", "tempo": 0.2, "id": 1})", "\"tempo\" must be a factor from 0.25 to 4",
       "1"},
      {R"({"play": "f.wav", "tempo": "fast"})", "\"tempo\" must be a factor from 0.25 to 4", ""},
      {R"({"play": "f.wav", "gain_db": 24.5})", "\"gain_db\" must be dB from -60 to 24", ""},
      {R"({"play": "f.wav", "gain_db": null})", "\"gain_db\" must be dB from -60 to 24", ""},
      {R"({"play": "f.wav", "normalize": -4})",
       "\"normalize\" must be true, false or LUFS from -70 to -5", ""},
      {R"({"play": "f.wav", "normalize": "yes"})",
       "\"normalize\" must be true, false or LUFS from -70 to -5", ""},
      {R"({"play": "f.wav", "repeat": 0, "id": 2})",
       "\"repeat\" must be a whole number from 1 to 100", "2"},
      {R"({"play": "f.wav", "repeat": 101})", "\"repeat\" must be a whole number from 1 to 100",
       ""},
      {R"({"play": "f.wav", "repeat": 2.5})", "\"repeat\" must be a whole number from 1 to 100",
       ""},
      {R"({"play": "f.wav", "repeat": "3"})", "\"repeat\" must be a whole number from 1 to 100",
       ""},
      {R"({"play": "f.wav", "repeat": true})", "\"repeat\" must be a whole number from 1 to 100",
       ""},
      {R"({"play": "f.wav", "repeat": 18446744073709551617})",
       "\"repeat\" must be a whole number from 1 to 100", ""},
      {R"({"play": "f.wav", "gap_ms": -1})",
       "\"gap_ms\" must be a whole number of ms from 0 to 60000", ""},
      {R"({"play": "f.wav", "gap_ms": 60000.5})",
       "\"gap_ms\" must be a whole number of ms from 0 to 60000", ""},
      {R"({"play": "f.wav", "gap_ms": null})",
       "\"gap_ms\" must be a whole number of ms from 0 to 60000", ""},
      {R"({"play": "f.wav", "replaygain": "Album"})",
       "\"replaygain\" must be \"track\", \"album\", true or false", ""},
      {R"({"play": "f.wav", "replaygain": 1})",
       "\"replaygain\" must be \"track\", \"album\", true or false", ""},
      {R"({"stop": false})", "\"stop\" must be true", ""},
      {R"({"quit": true, "now": true})", "a quit command has no field \"now\"", ""},
      {R"({"pause": 1, "id": 2})", "\"pause\" must be true", "2"},
      {R"({"pause": true, "back_ms": 5})", "a pause command has no field \"back_ms\"", ""},
      {R"({"position": "now"})", "\"position\" must be true", ""},
      {R"({"resume": false, "id": 9})", "\"resume\" must be true or an object with \"back_ms\"",
       "9"},
      {R"({"resume": 500})", "\"resume\" must be true or an object with \"back_ms\"", ""},
      {R"({"resume": {"back": 5}})", "\"resume\" has no field \"back\"", ""},
      {R"({"resume": true, "back_ms": 5})", "a resume command has no field \"back_ms\"", ""},
      {R"({"resume": {"back_ms": -1}})", "\"back_ms\" must be a whole number from 0 to 86400000",
       ""},
      {R"({"resume": {"back_ms": 1.5}})", "\"back_ms\" must be a whole number from 0 to 86400000",
       ""},
      {R"({"resume": {"back_ms": 86400001}})",
       "\"back_ms\" must be a whole number from 0 to 86400000", ""},
      {R"({"resume": {"back_ms": 18446744073709551615}})",
       "\"back_ms\" must be a whole number from 0 to 86400000", ""},
      {R"({"resume": {"back_ms": "2s"}})", "\"back_ms\" must be a whole number from 0 to 86400000",
       ""},
  };
  for (const Case& testCase : cases) {
    // The trace is cut to 60 characters because one line is 2,000 brackets long.
    SCOPED_TRACE(testCase.line.substr(0, 60));
    try {
      ParseCommand(testCase.line);
      ADD_FAILURE() << "no error";
    } catch (const CommandError& error) {
      EXPECT_STREQ(error.what(), testCase.message);
      // Id() gives the id in the same raw JSON form that a parsed command keeps, quotes included
      // for strings.
      EXPECT_EQ(error.Id(), testCase.id);
    }
  }
}

}  // namespace
}  // namespace serve
