// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pulse/server_socket.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace audio::output::pulse {
namespace {

// The socket of a system-wide server, which libpulse tries after the user's.
constexpr const char* kSystemSocket = "/var/run/pulse/native";
// Keys of client.conf with which libpulse may try a server that is not one
// of the two local sockets.
constexpr std::string_view kServerKeys[] = {"default-server", "auto-connect-localhost"};

// An empty variable counts as unset, so callers fall through to their next source exactly as when
// it is absent.
const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Strips a "{...}" prefix and then "unix:", and keeps only an absolute path. For example,
// "{abc}unix:/run/x" gives "/run/x", while "tcp:host:4713" and a "{" with no "}" give nothing.
std::optional<std::string> SocketOfEntry(std::string_view entry) {
  if (entry.starts_with('{')) {
    const std::size_t close = entry.find('}');
    if (close == std::string_view::npos) return std::nullopt;
    entry.remove_prefix(close + 1);
  }
  if (entry.starts_with("unix:")) entry.remove_prefix(5);
  if (!entry.starts_with('/')) return std::nullopt;
  return std::string(entry);
}

// False on any stat failure, such as a missing path, and for any file that is not a socket.
bool IsSocket(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Leading spaces and tabs are dropped, and so are trailing ones plus '\r', for files with CRLF
// line ends. A blank line yields an empty view.
std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  return text.substr(0, text.find_last_not_of(" \t\r") + 1);
}

// The key is the trimmed text before the first '=', or the whole trimmed line when there is no
// '='. A line such as "; default-server = x" keeps its ';' and so does not match.
bool SetsServerKey(std::string_view line) {
  const std::string_view key = Trimmed(line.substr(0, line.find('=')));
  return std::find(std::begin(kServerKeys), std::end(kServerKeys), key) != std::end(kServerKeys);
}

// A file that cannot be opened reads as having no lines, so it sets no key.
bool FileSetsServerKey(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (SetsServerKey(line)) return true;
  }
  return false;
}

// libpulse reads the file and then the *.conf files of FILE.d.
bool ConfigurationSetsServerKey(const std::filesystem::path& path) {
  if (FileSetsServerKey(path)) return true;
  std::error_code error;
  // With the error_code overload, a missing ".d" directory yields no entries instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(path.string() + ".d", error)) {
    if (entry.path().extension() == ".conf" && FileSetsServerKey(entry.path())) return true;
  }
  return false;
}

// The one client.conf libpulse reads: PULSE_CLIENTCONFIG's, else the
// user's, else the system's.
std::filesystem::path ClientConfiguration() {
  // PULSE_CONFIG_PATH replaces both home locations. The first user file that exists wins;
  // otherwise the system path is returned even if it does not exist.
  if (const char* file = Variable("PULSE_CLIENTCONFIG")) return file;
  std::vector<std::filesystem::path> userFiles;
  if (const char* directory = Variable("PULSE_CONFIG_PATH")) {
    userFiles.push_back(std::filesystem::path(directory) / "client.conf");
  } else if (const char* home = Variable("HOME")) {
    userFiles.push_back(std::filesystem::path(home) / ".pulse/client.conf");
    userFiles.push_back(std::filesystem::path(home) / ".config/pulse/client.conf");
  }
  for (const auto& file : userFiles) {
    std::error_code error;
    if (std::filesystem::exists(file, error)) return file;
  }
  return "/etc/pulse/client.conf";
}

std::optional<std::string> UserSocket() {
  // PULSE_RUNTIME_PATH takes precedence over XDG_RUNTIME_DIR.
  if (const char* runtime = Variable("PULSE_RUNTIME_PATH")) return std::string(runtime) + "/native";
  if (const char* runtime = Variable("XDG_RUNTIME_DIR"))
    return std::string(runtime) + "/pulse/native";
  return std::nullopt;
}

// What libpulse tries when PULSE_SERVER is not set. An X11 display may name
// a server in a property of its root window.
std::optional<std::vector<std::string>> DefaultSockets() {
  // Nothing here means the sockets cannot be known, which NoServerSocket turns into false.
  if (Variable("DISPLAY") != nullptr) return std::nullopt;
  if (ConfigurationSetsServerKey(ClientConfiguration())) return std::nullopt;
  const std::optional<std::string> user = UserSocket();
  if (!user) return std::nullopt;
  return std::vector<std::string>{*user, kSystemSocket};
}

}  // namespace

// Entries are split on whitespace. One non-local entry makes the whole list unknown, and so does a
// list with no entries.
std::optional<std::vector<std::string>> SocketsOfServerList(std::string_view servers) {
  std::vector<std::string> sockets;
  std::istringstream entries{std::string(servers)};
  std::string entry;
  while (entries >> entry) {
    std::optional<std::string> socket = SocketOfEntry(entry);
    if (!socket) return std::nullopt;
    sockets.push_back(std::move(*socket));
  }
  if (sockets.empty()) return std::nullopt;
  return sockets;
}

// True only when the sockets are known and none of them is a socket. For example,
// PULSE_SERVER="tcp:host" gives nothing, so the result is false.
bool NoServerSocket() {
  const char* servers = Variable("PULSE_SERVER");
  const std::optional<std::vector<std::string>> sockets =
      servers != nullptr ? SocketsOfServerList(servers) : DefaultSockets();
  return sockets && std::none_of(sockets->begin(), sockets->end(), IsSocket);
}

}  // namespace audio::output::pulse
