// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/command_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "request/utf16_text.h"

namespace app {
namespace {

// The option words matched outside kOptions: --device takes a value, --pause-when-idle is a flag
// tested directly in ParseCommandLine, and --replaygain takes a value only after "=".
constexpr std::string_view kDeviceOption = "--device";
constexpr std::string_view kPauseOption = "--pause-when-idle";
constexpr std::string_view kReplayGainOption = "--replaygain";

// A word that takes no value and selects a command.
struct Option {
  std::string_view word;
  Command command;
  /// Whether the rest of the command line is the request.
  bool endsOptions;
};

// FindOption searches this by exact word, so "-h" is only another spelling of "--help". "--"
// selects kPlay and, like --print-request, stops the option scan.
constexpr Option kOptions[] = {
    {"--help", Command::kHelp, false},
    {"-h", Command::kHelp, false},
    {"--version", Command::kVersion, false},
    {"--list-devices", Command::kListDevices, false},
    {"--serve", Command::kServe, false},
    {"--print-request", Command::kPrintRequest, true},
    {"--", Command::kPlay, true},
};

// Returned unchanged by UsageText. The raw literal begins right after R"(, so the text starts with
// "Usage:" and ends with a newline.
constexpr std::string_view kUsage =
    R"(Usage: VeskarAudioPlayer [--device BACKEND[:NAME]] [EFFECTS] [REPEAT] [--] FILE[=START#END]
       VeskarAudioPlayer [--device BACKEND[:NAME]] [EFFECTS] [REPEAT] [--pause-when-idle] --serve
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
                       {"pause": true}, {"resume": true}, {"resume":
                       {"back_ms": MS}}, {"position": true, "id": 2},
                       {"quit": true}), reporting events on standard output
  --tempo FACTOR       plays FACTOR times as fast (0.25 to 4), the pitch kept;
                       the segment is cut as without it and lasts exactly
                       its frames divided by FACTOR
  --gain DB            changes the level by DB (-60 to 24), held back so that
                       the peak stays below full scale (a raise costs a
                       decode of the segment before it plays)
  --normalize[=LUFS]   brings the segment's loudness (EBU R 128) to LUFS (-70
                       to -5; without a value -16), its true peak at most
                       -1 dBTP; costs a decode of the segment before it plays
                       (with --gain: the target moved by DB)
  --replaygain[=track|album]
                       applies the gain the file's tags state (ReplayGain,
                       the LAME header, Opus's R128 gains, MP4's freeform
                       items): the track's (the default) or the album's
                       (else the track's), with --gain added, the stated
                       peak kept below full scale; nothing is measured. A
                       file that states none plays at its level; with
                       --normalize, --normalize wins
  EFFECTS              those four; with --serve the defaults of each play
  --repeat N           plays the segment N times (1 to 100) on the one open
                       stream, each repetition exact, and ends once the last
                       has been heard
  --gap MS             the silence between two repetitions: MS milliseconds
                       (0 to 60000), exact to the frame, not changed by
                       --tempo
  REPEAT               those two; with --serve the defaults of each play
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

// Returned by ShortUsageText; RunPlayer writes it to stderr when the arguments join to nothing.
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
        // The cast to unsigned char keeps bytes of 0x80 and above, which are negative where char
        // is signed, from being taken for control characters.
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

// "option '--gain' takes dB from -60 to 24, not '30'".
UsageError RefusedValue(std::string_view option, std::string_view takes, std::string_view text) {
  // The error is returned, not thrown; each caller throws it.
  return UsageError("option '" + std::string(option) + "' takes " + std::string(takes) + ", not '" +
                    std::string(text) + "'");
}

// Linear search for an exact match only. "--help=x" is not found, so it begins the request.
const Option* FindOption(std::string_view word) {
  for (const Option& option : kOptions) {
    if (word == option.word) return &option;
  }
  return nullptr;
}

// Takes OPTION VALUE or OPTION=VALUE from the front of `arguments` into
// `value`; returns how many arguments it took, 0 when the first is no
// `option`.
std::size_t TakeValue(std::span<const std::string> arguments, std::string_view option,
                      std::string& value) {
  // This needs a non-empty span. ParseCommandLine calls in only while arguments remain.
  const std::string_view word = arguments.front();
  // The OPTION=VALUE form. "--tempo=1.5" with the seven-character "--tempo" takes substr(8), which
  // is "1.5". "--gain=" gives an empty value, which the store then refuses as no number.
  if (word.starts_with(std::string(option) + "=")) {
    value = std::string(word.substr(option.size() + 1));
    return 1;
  }
  // The match is exact, so "--tempox" is not taken as --tempo.
  if (word != option) return 0;
  if (arguments.size() < 2) throw UsageError("option '" + std::string(option) + "' needs a value");
  // The next argument is the value whatever it looks like: "--device --help" sets the device text
  // to "--help".
  value = arguments[1];
  return 2;
}

// An option that takes a value, as OPTION VALUE or OPTION=VALUE, and how
// the value is stored.
struct ValueOption {
  std::string_view word;
  // Parses and checks the value, throwing UsageError when it is refused. It is a plain function
  // pointer, so it can capture nothing.
  void (*store)(CommandLine& commandLine, std::string_view value);
};

// Stores the value of an effect's `option` in the effects' `field`.
template <const EffectOption& option, double audio::Effects::*field>
void StoreEffect(CommandLine& commandLine, std::string_view value) {
  // The option and the member pointer are template arguments. Each instantiation is then a
  // separate capture-free function that fits ValueOption::store.
  commandLine.effects.*field = EffectValue(option, value);
}

// Stores the value of a repetition's `option` in the repetition's `field`.
template <const WholeOption& option, std::uint32_t audio::Repetition::*field>
void StoreRepetition(CommandLine& commandLine, std::string_view value) {
  commandLine.repetition.*field = WholeValue(option, value);
}

// Tried in order for each argument. An option given twice is stored twice, so the last value wins.
// The --device text is kept unparsed here; ChooseDevice parses it later.
constexpr ValueOption kValueOptions[] = {
    {kDeviceOption, [](CommandLine& commandLine,
                       std::string_view value) { commandLine.device = std::string(value); }},
    {kTempoOption.option, StoreEffect<kTempoOption, &audio::Effects::tempo>},
    {kGainOption.option, StoreEffect<kGainOption, &audio::Effects::gainDecibels>},
    {kRepeatOption.option, StoreRepetition<kRepeatOption, &audio::Repetition::count>},
    {kGapOption.option, StoreRepetition<kGapOption, &audio::Repetition::gapMilliseconds>},
};

// An option whose value, when it has one, comes after "=" only: a word
// after it is the request. How the value, or its absence, is stored.
struct OptionalValueOption {
  std::string_view word;
  void (*store)(CommandLine& commandLine, std::optional<std::string_view> value);
};

constexpr OptionalValueOption kOptionalValueOptions[] = {
    {kReplayGainOption,
     [](CommandLine& commandLine, std::optional<std::string_view> mode) {
       // With no mode this is kTrack. With a mode it is whatever ReplayGainNamed gives for that
       // word.
       commandLine.effects.replayGain =
           mode ? audio::ReplayGainNamed(*mode) : std::optional(audio::ReplayGain::kTrack);
       // This can be empty only when a mode was given, so *mode is valid here. "--replaygain=foo"
       // throws "option '--replaygain' takes track or album, not 'foo'".
       if (!commandLine.effects.replayGain) {
         throw RefusedValue(kReplayGainOption, "track or album", *mode);
       }
     }},
    {kNormalizeOption.option,
     [](CommandLine& commandLine, std::optional<std::string_view> value) {
       // "--normalize=-23" sets -23 after EffectValue's range check. "--normalize -23" stores
       // kDefaultLoudness, and "-23" then begins the request.
       commandLine.effects.loudness =
           value ? EffectValue(kNormalizeOption, *value) : audio::kDefaultLoudness;
     }},
};

// Takes an option of kValueOptions or kOptionalValueOptions (with its
// value) from the front of `arguments`; returns how many arguments it took,
// 0 when the first is none of them.
std::size_t TakeValueOption(std::span<const std::string> arguments, CommandLine& commandLine) {
  // The value is written only by a TakeValue call that returns nonzero, so one string serves every
  // try.
  std::string value;
  for (const ValueOption& option : kValueOptions) {
    // This throws "needs a value" when the word matches but is the last argument.
    if (const std::size_t taken = TakeValue(arguments, option.word, value); taken > 0) {
      option.store(commandLine, value);
      return taken;
    }
  }
  const std::string_view word = arguments.front();
  // These options never take the next argument: the value comes only after "=", and a bare word
  // means no value.
  for (const OptionalValueOption& option : kOptionalValueOptions) {
    if (word == option.word) {
      option.store(commandLine, std::nullopt);
      return 1;
    }
    if (word.starts_with(std::string(option.word) + "=")) {
      option.store(commandLine, word.substr(option.word.size() + 1));
      return 1;
    }
  }
  return 0;
}

}  // namespace

// Each pass consumes from the front: first a value option, then --pause-when-idle, then a kOptions
// word. The first word that is none of these ends the scan, and everything from it on is the
// request.
CommandLine ParseCommandLine(std::span<const std::string> arguments) {
  CommandLine commandLine;
  // Help, version and the listing win over whatever else is asked.
  std::optional<Command> asked;
  while (!arguments.empty()) {
    if (const std::size_t taken = TakeValueOption(arguments, commandLine); taken > 0) {
      arguments = arguments.subspan(taken);
      continue;
    }
    if (arguments.front() == kPauseOption) {
      commandLine.pauseWhenIdle = true;
      arguments = arguments.subspan(1);
      continue;
    }
    const Option* option = FindOption(arguments.front());
    // An unknown word, such as the file or a mistyped "--foo", stops the scan and becomes the
    // start of the request.
    if (option == nullptr) break;
    arguments = arguments.subspan(1);
    if (option->endsOptions) {
      // A command word seen earlier is kept. "--help -- x" gives kHelp with the request "x".
      if (!asked) asked = option->command;
      break;
    }
    // Only the first command word counts. "--version --help" gives kVersion.
    if (!asked) asked = option->command;
  }
  commandLine.command = asked.value_or(Command::kPlay);
  // The span views the caller's strings, so the caller's vector must outlive the result.
  commandLine.request = arguments;
  // Only --serve refuses leftover arguments. With --help, --version or --list-devices, Dispatch
  // ignores the request.
  if (commandLine.command == Command::kServe && !arguments.empty())
    throw UsageError("option '--serve' takes no request");
  return commandLine;
}

// std::from_chars rejects a leading "+" or blank and any empty text. A number out of double's
// range gives an error code. "inf" and "nan" parse but fail isfinite. "0x10" stops at "x", and
// "1.5s" stops at "s", so both fail the stop check.
std::optional<double> DecimalNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

double EffectValue(const EffectOption& option, std::string_view text) {
  const std::optional<double> value = DecimalNumber(text);
  if (!value || !option.range.Contains(*value)) {
    throw RefusedValue(option.option, option.range.text, text);
  }
  return *value;
}

// The text is read as a double first, so a form such as "1e2" reaches Whole as 100.
std::uint32_t WholeValue(const WholeOption& option, std::string_view text) {
  const std::optional<double> value = DecimalNumber(text);
  const std::optional<std::uint32_t> whole = value ? option.range.Whole(*value) : std::nullopt;
  if (!whole) {
    throw RefusedValue(option.option, option.range.text, text);
  }
  return *whole;
}

std::string_view UsageText() noexcept { return kUsage; }
std::string_view ShortUsageText() noexcept { return kShortUsage; }

// The keys come in the order path, start_ticks, duration_ms. request.dateiname is written as
// "path", and the two numbers are written in decimal, unquoted.
std::string RequestJson(const request::PlaybackRequest& request) {
  std::string json = "{\"path\":\"";
  // Invalid bytes are replaced before escaping, because AppendEscaped copies bytes of 0x80 and
  // above unchanged.
  AppendEscaped(json, request::ReplaceInvalidUtf8(request.dateiname));
  json += "\",\"start_ticks\":" + std::to_string(request.start) +
          ",\"duration_ms\":" + std::to_string(request.dauer) + "}";
  return json;
}

}  // namespace app
