// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "audio/effects/effects.h"
#include "audio/library/repetition.h"
#include "request/playback_request.h"

namespace app {

/// What the command line asks the program to do.
enum class Command { kPlay, kHelp, kVersion, kPrintRequest, kListDevices, kServe };

struct CommandLine {
  Command command = Command::kPlay;
  /// The value of --device, BACKEND[:NAME], when given.
  std::optional<std::string> device;
  /// --pause-when-idle: the serve mode pauses the output while nothing
  /// plays.
  bool pauseWhenIdle = false;
  /// --tempo, --gain and --normalize; with --serve the defaults of every
  /// play command.
  audio::Effects effects;
  /// --repeat and --gap: how often the segment plays, and the silence
  /// between; with --serve the defaults of every play command.
  audio::Repetition repetition;
  /// The arguments that form the request (for kPlay and kPrintRequest).
  std::span<const std::string> request;
};

/// A command line that means nothing: an option without its value.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Options come first, each exactly one of the option words (--device
/// takes the next argument as its value, or is written --device=VALUE);
/// the first argument that is none of them begins the request, which goes
/// to the end. "--" ends the options, and so does --print-request, so that
/// the rest is the request even when it looks like an option. Throws
/// UsageError "option '--device' needs a value" (as --tempo, --gain,
/// --repeat and --gap),
/// "option '--tempo' takes a factor from 0.25 to 4, not '5'" (as --gain and
/// --normalize=LUFS: see EffectValue), and "option '--serve' takes no
/// request" when a request follows --serve.
CommandLine ParseCommandLine(std::span<const std::string> arguments);

/// `text` as a finite decimal number (all of it; no hexadecimal, infinity
/// or NaN), or nothing.
std::optional<double> DecimalNumber(std::string_view text);

/// An effect's option and the values it takes.
struct EffectOption {
  std::string_view option;
  audio::EffectRange range;
};
inline constexpr EffectOption kTempoOption{"--tempo", audio::kTempoRange};
inline constexpr EffectOption kGainOption{"--gain", audio::kGainRange};
inline constexpr EffectOption kNormalizeOption{"--normalize", audio::kLoudnessRange};

/// `text` read as `option`'s value. Throws UsageError "option '--gain'
/// takes dB from -60 to 24, not '30'" when it is no number or out of range.
double EffectValue(const EffectOption& option, std::string_view text);

/// A repetition's option and the values it takes.
struct WholeOption {
  std::string_view option;
  audio::WholeRange range;
};
inline constexpr WholeOption kRepeatOption{"--repeat", audio::kRepeatRange};
inline constexpr WholeOption kGapOption{"--gap", audio::kGapRange};

/// `text` read as `option`'s value, a decimal number of no fraction.
/// Throws UsageError "option '--repeat' takes a whole number from 1 to 100,
/// not '0'" when it is no such number or out of range.
std::uint32_t WholeValue(const WholeOption& option, std::string_view text);

/// The full usage text, for --help.
std::string_view UsageText() noexcept;
/// A short reminder of the usage, for an empty command line.
std::string_view ShortUsageText() noexcept;

/// `request` as one line of JSON:
/// {"path":"…","start_ticks":N,"duration_ms":N}, the path escaped and bytes
/// that are not UTF-8 replaced by U+FFFD.
std::string RequestJson(const request::PlaybackRequest& request);

}  // namespace app
