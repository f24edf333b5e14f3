// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "audio/effects/effects.h"

namespace serve {

/// The fields of a request given as an object, as --print-request prints them.
struct RequestFields {
  std::string path;
  /// Where the segment starts, in ticks of 100 ns; never negative.
  std::int64_t startTicks = 0;
  /// The segment's length in ms; 0: to the end of the file.
  std::int64_t durationMs = 0;
  friend bool operator==(const RequestFields&, const RequestFields&) = default;
};

/// A request as a joined command line (read by the request step) or as
/// its fields.
using Request = std::variant<std::string, RequestFields>;

/// The effect fields of a play command; absent ones keep the server's
/// defaults (the command line's).
struct EffectFields {
  /// "tempo": a factor from 0.25 to 4.
  std::optional<double> tempo;
  /// "gain_db": dB from -60 to 24.
  std::optional<double> gainDecibels;
  /// "normalize": absent, or a loudness in LUFS (-70 to -5; true gives
  /// -16), or empty for false (no normalization).
  std::optional<std::optional<double>> loudness;
  /// "replaygain": absent, or the stated gain to apply ("track", true or
  /// "album"), or empty for false (none).
  std::optional<std::optional<audio::ReplayGain>> replayGain = std::nullopt;
  friend bool operator==(const EffectFields&, const EffectFields&) = default;
};

/// Queue a request behind what plays.
struct PlayCommand {
  Request request;
  /// The caller's "id" as compact JSON text, or empty when it gave none.
  std::string id;
  EffectFields effects;
};
/// Fade out what plays and empty the queue.
struct StopCommand {};
/// Stop, then end the process.
struct QuitCommand {};

using Command = std::variant<PlayCommand, StopCommand, QuitCommand>;

/// A line that is not a command: malformed JSON, an unknown command or a
/// malformed request. Its `Id()` is the line's "id" when one could be read.
class CommandError : public std::runtime_error {
 public:
  CommandError(const std::string& message, std::string id)
      : std::runtime_error(message), id_(std::move(id)) {}
  /// The "id" as compact JSON text, or empty.
  const std::string& Id() const noexcept { return id_; }

 private:
  std::string id_;
};

/// The deepest nesting of arrays and objects a line may hold.
inline constexpr int kMaxNesting = 32;

/// Reads one line of input. Returns nothing for a line that holds only
/// white space; throws CommandError for anything else that is not a command
/// (for an effect field out of range or not a number: "\"tempo\" must be a
/// factor from 0.25 to 4", "\"gain_db\" must be dB from -60 to 24",
/// "\"normalize\" must be true, false or LUFS from -70 to -5").
std::optional<Command> ParseCommand(std::string_view line);

}  // namespace serve
