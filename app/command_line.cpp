#include "app/command_line.h"

#include <cstdio>

#include "request/utf16_text.h"

namespace app {
namespace {

struct Option {
  std::string_view word;
  Command command;
  bool takesRequest;
};

constexpr Option kOptions[] = {
    {"--help", Command::kHelp, false},
    {"-h", Command::kHelp, false},
    {"--version", Command::kVersion, false},
    {"--print-request", Command::kPrintRequest, true},
    {"--", Command::kPlay, true},
};

constexpr std::string_view kUsage =
    R"(Usage: VeskarAudioPlayer FILE[=START#END]
       VeskarAudioPlayer --print-request FILE[=START#END]
       VeskarAudioPlayer --help | --version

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

Options (only as the first argument):
  --print-request ...  prints the request as JSON and plays nothing
  --help, -h           prints this help
  --version            prints the version and those of the audio libraries
  --                   the rest is the request, even if it looks like an option

Exit status: 0 the sound was played; 1 the file, its decoding or the audio
device failed; 2 the request is wrong (empty, a malformed number, an end
before the start); a signal that stops the sound ends the program by itself.
)";

constexpr std::string_view kShortUsage =
    "Usage: VeskarAudioPlayer FILE[=START#END]  (--help for more)\n";

void AppendEscaped(std::string& json, std::string_view text) {
  for (char character : text) {
    switch (character) {
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\n': json += "\\n"; break;
      case '\r': json += "\\r"; break;
      case '\t': json += "\\t"; break;
      default:
        if (static_cast<unsigned char>(character) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x",
                        static_cast<unsigned>(character));
          json += escape;
        } else {
          json += character;
        }
    }
  }
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string> arguments) noexcept {
  if (arguments.empty()) return {};
  for (const Option& option : kOptions) {
    if (arguments.front() != option.word) continue;
    return {option.command,
            option.takesRequest ? arguments.subspan(1)
                                : std::span<const std::string>{}};
  }
  return {Command::kPlay, arguments};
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
