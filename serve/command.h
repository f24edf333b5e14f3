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
  /// "repeat": the times it plays (1 to 100); absent ones keep the server's.
  std::optional<std::uint32_t> repeat = {};
  /// "gap_ms": the silence between two repetitions in ms (0 to 60000);
  /// absent ones keep the server's.
  std::optional<std::uint32_t> gapMilliseconds = {};
};
/// Fade out what plays and empty the queue.
struct StopCommand {};
/// Stop, then end the process.
struct QuitCommand {};

/// Fade out what plays and keep it, and the queue, for a resume.
struct PauseCommand {
  /// The caller's "id" as compact JSON text, or empty: an error's.
  std::string id;
};
/// Go on with what was paused.
struct ResumeCommand {
  /// "back_ms": how far before the first frame not heard to go on from.
  std::int64_t backMs = 0;
  /// The caller's "id" as compact JSON text, or empty: an error's.
  std::string id;
  friend bool operator==(const ResumeCommand&, const ResumeCommand&) = default;
};
/// Ask where what plays now stands.
struct PositionCommand {
  /// The caller's "id" as compact JSON text, or empty: the answer's.
  std::string id;
};

/// The longest "back_ms" of a resume, in ms: a day.
inline constexpr std::int64_t kMaxBackMs = 86'400'000;

using Command = std::variant<PlayCommand, StopCommand, QuitCommand, PauseCommand, ResumeCommand,
                             PositionCommand>;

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
/// "\"normalize\" must be true, false or LUFS from -70 to -5"; for a
/// repetition's: "\"repeat\" must be a whole number from 1 to 100",
/// "\"gap_ms\" must be a whole number of ms from 0 to 60000"; for a resume:
/// "\"resume\" must be true or an object with \"back_ms\"", "\"back_ms\" must
/// be a whole number from 0 to 86400000").
std::optional<Command> ParseCommand(std::string_view line);

}  // namespace serve
