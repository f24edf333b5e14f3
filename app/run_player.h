#pragma once

#include <span>
#include <string>

namespace app {

/// Plays the request in `arguments` and returns the exit status once the
/// sound is over. A signal that stops the sound ends the process by it.
int RunPlayer(std::span<const std::string> arguments);

/// --help: the usage on stdout.
int PrintUsage();
/// --version: our version and those of the libraries we play with.
int PrintVersion();
/// --print-request: the request step's result as JSON, nothing played.
int PrintRequest(std::span<const std::string> arguments);

}  // namespace app
