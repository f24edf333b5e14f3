// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/command_line.h"

#include <cstdio>

#include "request/utf16_text.h"

namespace app {
namespace {

constexpr std::string_view kDeviceOption = "--device";
constexpr std::string_view kPauseOption = "--pause-when-idle";

struct Option {
  std::string_view word;
  Command command;
  /// Whether the rest of the command line is the request.
  bool endsOptions;
};

constexpr Option kOptions[] = {
    {"--help", Command::kHelp, false},
    {"-h", Command::kHelp, false},
    {"--version", Command::kVersion, false},
    {"--list-devices", Command::kListDevices, false},
    {"--serve", Command::kServe, false},
    {"--print-request", Command::kPrintRequest, true},
    {"--", Command::kPlay, true},
};

constexpr std::string_view kUsage =
    R"(Usage: VeskarAudioPlayer [--device BACKEND[:NAME]] [--] FILE[=START#END]
       VeskarAudioPlayer [--device BACKEND[:NAME]] [--pause-when-idle] --serve
       VeskarAudioPlayer --print-request FILE[=START#END]
       VeskarAudioPlayer --list-devices | --help | --version

Plays FILE, or a segment of it, on the default audio output, and ends when
the sound is over. Arguments are joined with single blanks, so a path with
blanks may be passed unquoted.

  FILE                 plays the whole file
  FILE=START#END       plays from START, a position in ticks (100 ns; 10,000,000
                       make a second), to END:
                         END of 8 or more characters: the end position in ticks
                           (its last four digits are ignored);
                         END of up to 7 characters: the length in units of
                           1/50,000 ms (empty or not a number: 2 seconds).
  Numbers may be decimal, or hexadecimal after "$", "x" or "0x".

Examples:
  VeskarAudioPlayer lesson.mp3=20000000#80000000   seconds 2 to 8
  VeskarAudioPlayer lesson.mp3=20000000#2500000    50 ms from second 2
  VeskarAudioPlayer /music/Unit 3.mp3              the whole file

Options (before the request):
  --device BACKEND[:NAME]
                       plays on BACKEND: pipewire, pulse or alsa, and on its
                       device NAME (a PipeWire node, a PulseAudio sink, an
                       ALSA PCM such as hw:0,0); without NAME on the
                       backend's default. Without --device the environment
                       variable VESKAR_AUDIO_DEVICE is read, with the same
                       values; without either: PipeWire when its server
                       answers, else PulseAudio, else ALSA's default.
  --serve              keeps the output open and plays requests read from
                       standard input, one JSON command a line
                       ({"play": "FILE=START#END", "id": 1}, {"stop": true},
                       {"quit": true}), reporting events on standard output
  --pause-when-idle    with --serve: pauses the stream while nothing plays
                       (no processor time, but the server may suspend the
                       device); without it the stream stays live
  --list-devices       prints each value --device accepts here, one a line
  --print-request ...  prints the request as JSON and plays nothing
  --help, -h           prints this help
  --version            prints the version and those of the audio libraries
  --                   the rest is the request, even if it looks like an option

Exit status: 0 the sound was played; 1 the file, its decoding or the audio
device failed; 2 the request or an option is wrong (empty, a malformed
number, a negative start or play time, an end before the start, an unknown
backend); a signal that stops the sound ends the program by itself.

The manual has it all, with examples: man VeskarAudioPlayer
)";

constexpr std::string_view kShortUsage =
    "Usage: VeskarAudioPlayer FILE[=START#END]  (--help for more)\n";

void AppendEscaped(std::string& json, std::string_view text) {
  for (char character : text) {
    switch (character) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(character) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(character));
          json += escape;
        } else {
          json += character;
        }
    }
  }
}

}  // namespace

namespace {

const Option* FindOption(std::string_view word) {
  for (const Option& option : kOptions) {
    if (word == option.word) return &option;
  }
  return nullptr;
}

// Takes --device VALUE or --device=VALUE from the front of `arguments`;
// returns how many arguments it took, 0 when the first is no --device.
std::size_t TakeDevice(std::span<const std::string> arguments, CommandLine& commandLine) {
  const std::string_view word = arguments.front();
  if (word.starts_with(std::string(kDeviceOption) + "=")) {
    commandLine.device = std::string(word.substr(kDeviceOption.size() + 1));
    return 1;
  }
  if (word != kDeviceOption) return 0;
  if (arguments.size() < 2) throw UsageError("option '--device' needs a value");
  commandLine.device = arguments[1];
  return 2;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string> arguments) {
  CommandLine commandLine;
  // Help, version and the listing win over whatever else is asked.
  std::optional<Command> asked;
  while (!arguments.empty()) {
    if (const std::size_t taken = TakeDevice(arguments, commandLine); taken > 0) {
      arguments = arguments.subspan(taken);
      continue;
    }
    if (arguments.front() == kPauseOption) {
      commandLine.pauseWhenIdle = true;
      arguments = arguments.subspan(1);
      continue;
    }
    const Option* option = FindOption(arguments.front());
    if (option == nullptr) break;
    arguments = arguments.subspan(1);
    if (option->endsOptions) {
      if (!asked) asked = option->command;
      break;
    }
    if (!asked) asked = option->command;
  }
  commandLine.command = asked.value_or(Command::kPlay);
  commandLine.request = arguments;
  if (commandLine.command == Command::kServe && !arguments.empty())
    throw UsageError("option '--serve' takes no request");
  return commandLine;
}

std::string_view UsageText() noexcept { return kUsage; }
std::string_view ShortUsageText() noexcept { return kShortUsage; }

std::string RequestJson(const request::PlaybackRequest& request) {
  std::string json = "{\"path\":\"";
  AppendEscaped(json, request::ReplaceInvalidUtf8(request.dateiname));
  json += "\",\"start_ticks\":" + std::to_string(request.start) +
          ",\"duration_ms\":" + std::to_string(request.dauer) + "}";
  return json;
}

}  // namespace app
