// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/output/pipewire/pipewire_functions.h"

namespace audio::output::pipewire {

/// The sockets libpipewire tries, in its order, for the server the
/// environment names: PIPEWIRE_REMOTE (default "pipewire-0") as a path when
/// absolute, else in PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR or USERPROFILE,
/// then in /run/pipewire.
std::vector<std::string> PipeWireSocketCandidates();

/// Throws ServerAbsent "no PipeWire server runs (no socket at PATH)" when
/// none of PipeWireSocketCandidates() is a socket; the library is not
/// loaded for that.
void RequirePipeWireSocket();

/// How long a call waits for the server to answer before it counts as hung.
inline constexpr std::chrono::milliseconds kServerAnswerTimeout{1000};

/// A client of the PipeWire server: a pw_thread_loop running its own
/// thread, a pw_context and a pw_core connected to the server. Event
/// callbacks run on the loop's thread; every call into objects of the
/// connection from another thread holds the lock (LoopLock).
///
/// The context loads no configuration file, only the three modules a
/// playback stream needs (see the .cpp), unless PIPEWIRE_CONFIG_NAME names
/// a configuration to use instead.
class PipeWireConnection {
 public:
  /// Connects as `application` (application.name). Throws ServerAbsent when
  /// no server answers at the socket, std::system_error when the library
  /// cannot set up the client, std::runtime_error when it cannot be loaded.
  explicit PipeWireConnection(const std::string& application);
  /// Stops the loop's thread first: it never waits for the server.
  ~PipeWireConnection();
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;

  pw_thread_loop* Loop() const { return loop_.get(); }
  pw_core* Core() const { return core_.get(); }
  pw_data_loop* DataLoop() const;

  /// Stops the loop's thread (joins it): afterwards nothing runs callbacks
  /// but the data loop, and objects may be destroyed without the lock.
  /// Idempotent.
  void StopThread() noexcept;

  /// Waits, lock held, until `done()` holds; the loop's callbacks call
  /// Signal() when it may have changed. Throws std::runtime_error "the
  /// PipeWire server does not answer" after kServerAnswerTimeout, and "the
  /// PipeWire server closed the connection" when it did.
  void WaitUntil(const std::function<bool()>& done);
  /// Wakes WaitUntil; from the loop's thread.
  void Signal();

  /// Waits, lock held, until the server has answered everything asked so
  /// far (pw_core_sync). Throws as WaitUntil.
  void Roundtrip();

  /// Loads client module `name` ("libpipewire-module-metadata") unless the
  /// configuration named in the environment loads the modules; lock held.
  /// Throws std::system_error when it cannot.
  void LoadModule(const char* name);

  /// Whether the server has closed the connection or reported the core
  /// failed; from the loop's thread or with the lock held.
  bool Closed() const { return closed_; }

 private:
  struct LoopDestroy {
    void operator()(pw_thread_loop* loop) const noexcept;
  };
  struct ContextDestroy {
    void operator()(pw_context* context) const noexcept;
  };
  struct CoreDisconnect {
    void operator()(pw_core* core) const noexcept;
  };

  static void OnCoreDone(void* data, uint32_t id, int sequence);
  static void OnCoreError(void* data, uint32_t id, int sequence, int result, const char* message);

  // Declared in the order they are made: destroyed the other way round,
  // once StopThread has stopped the loop.
  std::unique_ptr<pw_thread_loop, LoopDestroy> loop_;
  std::unique_ptr<pw_context, ContextDestroy> context_;
  std::unique_ptr<pw_core, CoreDisconnect> core_;
  spa_hook coreListener_{};
  bool listening_ = false;
  bool running_ = false;
  bool closed_ = false;
  int pendingSequence_ = -1;
  bool synced_ = false;
};

/// Holds a thread loop's lock for its lifetime.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop);
  ~LoopLock();
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

}  // namespace audio::output::pipewire
