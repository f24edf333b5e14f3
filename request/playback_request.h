// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace request {

/// How a request gives the end of its segment.
enum class EndForm {
  /// Not at all: the whole file from the start.
  kNone,
  /// As an end position (8 or more characters).
  kPosition,
  /// As a length (up to 7 characters).
  kLength,
};

/// What the command line asks to play.
struct PlaybackRequest {
  /// The audio file's path, as bytes (not necessarily UTF-8).
  std::string dateiname;
  /// Where to begin, in ticks of 100 ns (request::Ticks).
  std::int64_t start = 0;
  /// How long to play, in milliseconds; 0 means to the end of the file.
  std::int64_t dauer = 0;
  /// How `dauer` was given, so that a negative one is reported for what it is.
  EndForm endForm = EndForm::kNone;
};

/// How many arguments the request step looks at; later ones are ignored.
inline constexpr std::size_t kMaxRequestArguments = 10;

/// The request text of `arguments`: the first kMaxRequestArguments of them
/// that are not empty, joined with single blanks, without leading and
/// trailing characters of codes up to 32. Empty when they give nothing to play.
std::string RequestText(std::span<const std::string> arguments);

/// The request step: reads `arguments` (those after the program's path) into
/// `request`. The arguments form "PATH", "PATH=..." or "PATH=START#END",
/// where END of 8 or more characters is an end position in ticks and a
/// shorter END a length in units of 1/50,000 ms.
///
/// Throws EConvertError on a malformed START or long-form END; the fields
/// already set stay set (`dateiname` always is, and `start` once converted).
void ReadPlaybackRequest(std::span<const std::string> arguments, PlaybackRequest& request);

/// Refuses a request that cannot be played, in this order, with a
/// RequestError: "no audio file given", "the start is negative", "the segment
/// ends before it starts" (an end position before the start) and "the play
/// time is negative" (a negative length).
void CheckPlayable(const PlaybackRequest& request);

}  // namespace request
