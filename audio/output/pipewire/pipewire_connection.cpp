// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pipewire/pipewire_connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "audio/output/output.h"
#include "audio/output/pipewire/pipewire_methods.h"

namespace audio::output::pipewire {
namespace {

constexpr const char* kDefaultRemote = "pipewire-0";
constexpr const char* kSystemRuntimeDirectory = "/run/pipewire";
constexpr const char* kRuntimeDirectoryVariables[] = {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR",
                                                      "USERPROFILE"};

// What a playback stream needs of the client modules: the protocol, the
// export of the stream's node, and the adapter that converts its format.
// The default client.conf loads three more (client-device, metadata,
// session-manager) that a player never uses, each a shared object to
// load and relocate: about 5 ms of a start on this machine.
constexpr const char* kModules[] = {
    "libpipewire-module-protocol-native",
    "libpipewire-module-client-node",
    "libpipewire-module-adapter",
};
constexpr const char* kAudioConvertFactories = "audio.convert.*";
constexpr const char* kAudioConvertLibrary = "audioconvert/libspa-audioconvert";

constexpr const char* kClosedMessage = "the PipeWire server closed the connection";
constexpr const char* kNoAnswerMessage = "the PipeWire server does not answer";

const char* NonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool IsSocket(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::string Joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : " or ") + path;
  return text;
}

// A configuration named in the environment is the user's choice, with the
// modules it loads; otherwise the context loads none and takes ours.
bool UsesOwnModules() { return NonEmptyVariable("PIPEWIRE_CONFIG_NAME") == nullptr; }

pw_properties* ContextProperties(const std::string& application) {
  const PipeWireFunctions& pipewire = PipeWire();
  pw_properties* properties = pipewire.properties_new(
      // libspa-dbus pulls in libdbus and libsystemd; only portals and
      // device reservation need it, never a client's stream.
      "support.dbus", "false",
      // Failures reach the caller as exceptions: no warnings on stderr
      // (PIPEWIRE_DEBUG still turns the log on).
      "log.level", "0", nullptr);
  if (properties == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot allocate properties");
  // Without a name the library takes the program's.
  if (!application.empty())
    pipewire.properties_set(properties, PW_KEY_APP_NAME, application.c_str());
  if (UsesOwnModules()) pipewire.properties_set(properties, PW_KEY_CONFIG_NAME, "null");
  return properties;
}

void LoadClientModule(pw_context* context, const char* module) {
  if (PipeWire().context_load_module(context, module, nullptr, nullptr) == nullptr) {
    throw std::system_error(errno, std::generic_category(), std::string("cannot load ") + module);
  }
}

void LoadModules(pw_context* context) {
  const int added =
      PipeWire().context_add_spa_lib(context, kAudioConvertFactories, kAudioConvertLibrary);
  if (added < 0)
    throw std::system_error(-added, std::generic_category(), "cannot register libspa-audioconvert");
  for (const char* module : kModules) LoadClientModule(context, module);
}

bool MeansNoServer(int error) {
  return error == ECONNREFUSED || error == EHOSTDOWN || error == ENOENT;
}

constexpr pw_core_events MakeCoreEvents(void (*done)(void*, uint32_t, int),
                                        void (*error)(void*, uint32_t, int, int, const char*)) {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = done;
  events.error = error;
  return events;
}

}  // namespace

std::vector<std::string> PipeWireSocketCandidates() {
  const char* remote = NonEmptyVariable("PIPEWIRE_REMOTE");
  const std::string name = remote != nullptr ? remote : kDefaultRemote;
  if (name.front() == '/') return {name};
  std::vector<std::string> candidates;
  for (const char* variable : kRuntimeDirectoryVariables) {
    // libpipewire takes the first variable that is set, even when empty.
    if (const char* directory = std::getenv(variable); directory != nullptr) {
      candidates.push_back(std::string(directory) + "/" + name);
      break;
    }
  }
  candidates.push_back(std::string(kSystemRuntimeDirectory) + "/" + name);
  return candidates;
}

void RequirePipeWireSocket() {
  const std::vector<std::string> candidates = PipeWireSocketCandidates();
  for (const std::string& path : candidates) {
    if (IsSocket(path)) return;
  }
  throw ServerAbsent("no PipeWire server runs: no socket at " + Joined(candidates));
}

PipeWireConnection::PipeWireConnection(const std::string& application) {
  const PipeWireFunctions& pipewire = PipeWire();
  loop_.reset(pipewire.thread_loop_new("veskar-pipewire", nullptr));
  if (!loop_)
    throw std::system_error(errno, std::generic_category(), "cannot create a thread loop");
  context_.reset(pipewire.context_new(pipewire.thread_loop_get_loop(loop_.get()),
                                      ContextProperties(application), 0));
  if (!context_) throw std::system_error(errno, std::generic_category(), "cannot create a context");
  if (UsesOwnModules()) LoadModules(context_.get());
  // The loop's thread is not running yet: no lock needed.
  core_.reset(pipewire.context_connect(context_.get(), nullptr, 0));
  if (!core_) {
    const int error = errno;
    if (MeansNoServer(error)) {
      throw ServerAbsent("no PipeWire server answers at " + Joined(PipeWireSocketCandidates()) +
                         ": " + std::generic_category().message(error));
    }
    throw std::system_error(error, std::generic_category(),
                            "cannot connect to the PipeWire server");
  }
  static constexpr pw_core_events kCoreEvents = MakeCoreEvents(&OnCoreDone, &OnCoreError);
  AddCoreListener(core_.get(), &coreListener_, &kCoreEvents, this);
  listening_ = true;
  const int started = pipewire.thread_loop_start(loop_.get());
  if (started < 0)
    throw std::system_error(-started, std::generic_category(), "cannot start the thread loop");
  running_ = true;
}

PipeWireConnection::~PipeWireConnection() {
  StopThread();
  if (listening_) spa_hook_remove(&coreListener_);
}

pw_data_loop* PipeWireConnection::DataLoop() const {
  return PipeWire().context_get_data_loop(context_.get());
}

void PipeWireConnection::StopThread() noexcept {
  if (!running_) return;
  running_ = false;
  PipeWire().thread_loop_stop(loop_.get());
}

void PipeWireConnection::WaitUntil(const std::function<bool()>& done) {
  const PipeWireFunctions& pipewire = PipeWire();
  timespec deadline{};
  pipewire.thread_loop_get_time(
      loop_.get(), &deadline,
      std::chrono::duration_cast<std::chrono::nanoseconds>(kServerAnswerTimeout).count());
  while (!done()) {
    if (closed_) throw std::runtime_error(kClosedMessage);
    if (pipewire.thread_loop_timed_wait_full(loop_.get(), &deadline) == -ETIMEDOUT && !done()) {
      throw std::runtime_error(closed_ ? kClosedMessage : kNoAnswerMessage);
    }
  }
}

void PipeWireConnection::LoadModule(const char* name) {
  if (UsesOwnModules()) LoadClientModule(context_.get(), name);
}

void PipeWireConnection::Signal() { PipeWire().thread_loop_signal(loop_.get(), false); }

void PipeWireConnection::Roundtrip() {
  synced_ = false;
  pendingSequence_ = SyncCore(core_.get());
  WaitUntil([this] { return synced_; });
}

void PipeWireConnection::OnCoreDone(void* data, uint32_t id, int sequence) {
  auto* self = static_cast<PipeWireConnection*>(data);
  if (id != PW_ID_CORE || sequence != self->pendingSequence_) return;
  self->synced_ = true;
  self->Signal();
}

// Errors of single objects (a stream's node) reach their own listeners; an
// error of the core itself (EPIPE when the server went away) ends the
// connection.
void PipeWireConnection::OnCoreError(void* data, uint32_t id, int /*sequence*/, int /*result*/,
                                     const char* /*message*/) {
  auto* self = static_cast<PipeWireConnection*>(data);
  if (id != PW_ID_CORE) return;
  self->closed_ = true;
  self->Signal();
}

void PipeWireConnection::LoopDestroy::operator()(pw_thread_loop* loop) const noexcept {
  PipeWire().thread_loop_destroy(loop);
}

void PipeWireConnection::ContextDestroy::operator()(pw_context* context) const noexcept {
  PipeWire().context_destroy(context);
}

void PipeWireConnection::CoreDisconnect::operator()(pw_core* core) const noexcept {
  PipeWire().core_disconnect(core);
}

LoopLock::LoopLock(pw_thread_loop* loop) : loop_(loop) { PipeWire().thread_loop_lock(loop_); }

LoopLock::~LoopLock() { PipeWire().thread_loop_unlock(loop_); }

}  // namespace audio::output::pipewire
