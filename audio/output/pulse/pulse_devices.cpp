// SPDX-License-Identifier: GPL-2.0-or-later
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "audio/output/pulse/pulse_connection.h"
#include "audio/output/pulse/pulse_error.h"
#include "audio/output/pulse/pulse_output.h"
#include "audio/output/pulse/server_socket.h"

namespace audio::output::pulse {
namespace {

// The name the lister shows while it is connected.
constexpr const char* kListerName = "VeskarAudioPlayer";

// One sink as the server lists it: the name is copied from pa_sink_info, and the description is
// empty when the server sends none.
struct Sink {
  std::string name;
  std::string description;
};

/// What the server's answers bring, filled by the callbacks under the lock.
struct Answers {
  // Set before any request is sent, so every callback can wake the waiting thread through it.
  Connection* connection = nullptr;
  // Empty until the server info arrives. It is then set even when the server names no default
  // sink, so an arrived answer can be told apart from an absent default.
  std::optional<std::string> defaultSink;
  std::vector<Sink> sinks;
  bool sinksComplete = false;
  bool failed = false;
};

void OnServerInfo(pa_context* /*context*/, const pa_server_info* info, void* userdata) noexcept {
  auto* answers = static_cast<Answers*>(userdata);
  if (info == nullptr) {
    answers->failed = true;
  } else {
    answers->defaultSink = info->default_sink_name != nullptr ? info->default_sink_name : "";
  }
  answers->connection->Wake();
}

// libpulse calls this once per sink with last 0. It calls once more with last positive at the
// list's end, or negative on error, so an error marks the list both failed and complete.
void OnSinkInfo(pa_context* /*context*/, const pa_sink_info* info, int last,
                void* userdata) noexcept {
  auto* answers = static_cast<Answers*>(userdata);
  if (last < 0) answers->failed = true;
  if (last != 0) {
    answers->sinksComplete = true;
  } else if (info != nullptr) {
    answers->sinks.push_back({info->name, info->description != nullptr ? info->description : ""});
  }
  answers->connection->Wake();
}

// Prefixes each name with "pulse:" and moves the default sink to the front. stable_partition keeps
// the rest in the server's order, so sinks a, b, c with default b come out b, a, c.
std::vector<DeviceEntry> DefaultFirst(const Answers& answers) {
  std::vector<DeviceEntry> devices;
  for (const Sink& sink : answers.sinks)
    devices.push_back({"pulse:" + sink.name, sink.description});
  const std::string wanted = "pulse:" + answers.defaultSink.value_or("");
  std::stable_partition(devices.begin(), devices.end(),
                        [&](const DeviceEntry& device) { return device.value == wanted; });
  return devices;
}

std::vector<DeviceEntry> ListSinks() {
  // Declared first, so that the connection's thread ends before they go.
  Answers answers;
  Connection connection(kListerName);
  const PulseFunctions& library = Pulse();
  answers.connection = &connection;
  {
    const Connection::Lock lock(connection);
    const Operation server(
        library.context_get_server_info(connection.Context(), OnServerInfo, &answers));
    const Operation sinks(
        library.context_get_sink_info_list(connection.Context(), OnSinkInfo, &answers));
    // Both requests are queued under one lock. If either cannot be sent, the context's error code
    // goes into the exception.
    if (!server || !sinks)
      throw PulseError(library.context_errno(connection.Context()), "cannot list the sinks");
  }
  const auto complete = [&] {
    // Done once the connection fails, a request fails, or both the default and the list's end have
    // arrived.
    return connection.Failed() || answers.failed || (answers.defaultSink && answers.sinksComplete);
  };
  const Waited waited = connection.Wait(complete, Clock::now() + kAnswerTimeout, nullptr);
  // The answers are not looked at again by a callback once the thread is gone.
  connection.Stop();
  if (waited == Waited::kTimedOut)
    throw std::runtime_error("the PulseAudio server does not answer");
  // Check throws first when the connection itself failed; only otherwise does a failed request
  // report the context's error code.
  connection.Check();
  if (answers.failed)
    throw PulseError(library.context_errno(connection.Context()), "cannot list the sinks");
  return DefaultFirst(answers);
}

}  // namespace

}  // namespace audio::output::pulse

namespace audio::output {

std::vector<DeviceEntry> ListPulseDevices() {
  if (pulse::NoServerSocket()) throw ServerAbsent("no PulseAudio server is running");
  return pulse::ListSinks();
}

}  // namespace audio::output
