#pragma once

#include <span>
#include <string>
#include <string_view>

#include "request/playback_request.h"

namespace app {

/// What the command line asks the program to do.
enum class Command { kPlay, kHelp, kVersion, kPrintRequest };

struct CommandLine {
  Command command = Command::kPlay;
  /// The arguments that form the request (for kPlay and kPrintRequest).
  std::span<const std::string> request;
};

/// Only a first argument that is exactly one of the options is an option;
/// anything else, other words beginning with "-" included, is the request.
/// "--" makes the rest the request.
CommandLine ParseCommandLine(std::span<const std::string> arguments) noexcept;

/// The full usage text, for --help.
std::string_view UsageText() noexcept;
/// A short reminder of the usage, for an empty command line.
std::string_view ShortUsageText() noexcept;

/// `request` as one line of JSON:
/// {"path":"…","start_ticks":N,"duration_ms":N}, the path escaped and bytes
/// that are not UTF-8 replaced by U+FFFD.
std::string RequestJson(const request::PlaybackRequest& request);

}  // namespace app
