// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio::output::pulse {

/// The local sockets libpulse would try for a server given as PULSE_SERVER
/// takes it ("unix:/run/user/1000/pulse/native /tmp/other", entries
/// optionally prefixed by "{machine id}"); nothing when an entry is not a
/// local socket (a host, "tcp:host:4713").
std::optional<std::vector<std::string>> SocketsOfServerList(std::string_view servers);

/// Whether no PulseAudio server can answer because none of the sockets
/// libpulse would connect to exists: PULSE_SERVER's, or else the user's
/// and the system's socket when no client.conf and no X11 display may name
/// another server. False whenever that cannot be known without libpulse.
/// Reads only the environment, the client.conf files and the file system.
bool NoServerSocket();

}  // namespace audio::output::pulse
