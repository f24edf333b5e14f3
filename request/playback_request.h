#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace request {

/// What the command line asks to play.
struct PlaybackRequest {
  /// The audio file's path, as bytes (not necessarily UTF-8).
  std::string dateiname;
  /// Where to begin, in ticks of 100 ns.
  std::int64_t start = 0;
  /// How long to play, in milliseconds; 0 means to the end of the file.
  std::int64_t dauer = 0;
};

/// How many arguments the request step looks at; later ones are ignored.
inline constexpr std::size_t kMaxRequestArguments = 10;

/// The request step: reads `arguments` (those after the program's path) into
/// `request`. The arguments form "PATH", "PATH=..." or "PATH=START#END",
/// where END of 8 or more characters is an end position in ticks and a
/// shorter END a length in units of 1/50,000 ms.
///
/// Throws EConvertError on a malformed START or long-form END; the fields
/// already set stay set (`dateiname` always is, and `start` once converted).
void ReadPlaybackRequest(std::span<const std::string> arguments,
                         PlaybackRequest& request);

}  // namespace request
