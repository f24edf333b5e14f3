// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/output/output.h"
#include "audio/output/pipewire/frame_ring.h"
#include "audio/output/pipewire/pipewire_connection.h"
#include "posix/event.h"

namespace audio::output::pipewire {

/// An Output on a pw_stream of its own connection.
///
/// Write fills a ring of kRingFrames (about 370 ms); the stream's process
/// callback, on PipeWire's real-time data thread, hands the graph one
/// quantum of it per cycle and wakes the writer only when half the ring is
/// free: the writer wakes about five times a second. The stream asks for a
/// quantum of kQuantumFrames (23 ms): what the graph holds is never more
/// than a few quanta, so after TakeBack the fade is heard within about
/// 46 ms plus the device's own delay. Smaller quanta fade sooner, but on a
/// busy machine the graph then misses cycles (pw-play too): dropouts.
///
/// Every buffer handed to the graph is a whole quantum, the tail padded
/// with silence, and after the last frame silence follows until that frame
/// has been heard; the stream is never drained with pw_stream_flush(drain).
/// In PipeWire 0.3.65 the adapter holds a partial quantum until the next
/// cycle, and when the stream drains it pushes that quantum, and what a
/// resampler on the way still holds, out in a buffer it marks empty, which
/// the sink's mixer skips: the last frames are lost (pw-play: the last
/// partial quantum; 13 ms in all on a 48 kHz graph). Its "drained" event
/// comes a cycle after that, once the graph has the data, not once it is
/// heard. Drain instead waits for the time the graph gives for the last
/// frame: the cycle's start, its delay to the device (pw_stream_get_time)
/// and the frames before it.
///
/// TakeBack drops the ring on the data thread, between two cycles. It does
/// not call pw_stream_flush: with RT_PROCESS the stream queues no buffer
/// between cycles, and in 0.3.65 a flush also reports the stream paused.
class PipeWirePlayback final : public Output {
 public:
  /// The ring's size in frames: what TakeBack can take back.
  static constexpr std::size_t kRingFrames = 16384;
  /// The graph's quantum the stream asks for (node.latency).
  static constexpr std::size_t kQuantumFrames = 1024;

  /// Connects a stream to node `node` (empty: the default sink). Throws
  /// std::runtime_error "no sink is called 'NODE'" when the server has no
  /// such sink, and as PipeWireConnection when the server does not answer.
  PipeWirePlayback(const std::string& node, const StreamIdentity& identity);
  ~PipeWirePlayback() override = default;
  PipeWirePlayback(const PipeWirePlayback&) = delete;
  PipeWirePlayback& operator=(const PipeWirePlayback&) = delete;

  const std::string& Name() const override { return name_; }
  std::size_t BufferFrames() const override { return kRingFrames + kQuantumFrames; }
  std::size_t BlockFrames() const override;
  std::size_t Write(std::span<const std::int16_t> samples,
                    const Interruption* interruption) override;
  bool Drain(const Interruption* interruption) override;
  std::uint64_t FramesWritten() const override { return framesWritten_; }
  /// The frames handed to the graph less those the graph's time of the last
  /// cycle puts after now (its delay to the device).
  std::uint64_t FramesHeard() override;
  /// Takes back all but one quantum of the ring: the graph's next cycle may
  /// come before the caller has written what follows. What the graph holds
  /// already (a quantum or two) is heard.
  std::uint64_t TakeBack() override;
  void Drop() noexcept override;
  /// Deactivates the stream: the graph no longer calls it.
  void Pause() override;
  void SetMediaName(const std::string& name) override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Waited { kWoken, kInterrupted, kTimedOut };

  /// Destroys a stream once the connection's loop thread has stopped, so
  /// that no event of the stream runs meanwhile.
  struct StreamDestroy {
    PipeWireConnection* connection;
    void operator()(pw_stream* stream) const noexcept;
  };

  static void OnStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void OnProcess(void* data);

  void Connect(const std::string& node, const StreamIdentity& identity);
  void Process();
  void HandOut(pw_buffer& buffer);
  void WakeWaiter();
  void SetActive(bool active);
  void Fail(const std::string& message);
  void ThrowIfFailed() const;

  /// Waits until the ring holds at most `fill` frames or `interruption` is
  /// raised (false); throws OutputStalled once no cycle has taken a frame
  /// for a second.
  bool WaitForFill(std::size_t fill, const Interruption* interruption);
  /// Waits until `until` (steady clock) or until `interruption` is raised.
  Waited WaitFor(Clock::time_point until, const Interruption* interruption);
  /// Runs `action` on the data thread, between two cycles, and returns once
  /// it has run, or after kDataThreadTimeout. `action` may run after that
  /// (libpipewire returns from a blocking invoke early while the data loop
  /// is not polling yet): it must touch nothing but the output's members.
  template <typename Action>
  void OnDataThread(Action action);

  std::string name_;
  PipeWireConnection connection_;
  FrameRing ring_{kRingFrames};
  posix::Event wakeup_;

  // Set by the writer, read by the data thread.
  std::atomic<bool> drainRequested_{false};
  // The ring's fill at or below which the data thread raises wakeup_;
  // negative while nobody waits.
  std::atomic<std::int64_t> wakeFill_{-1};
  // Set by the data thread: when (CLOCK_MONOTONIC) the last frame handed
  // to the graph will have been heard, and when the cycle that took it
  // began.
  std::atomic<std::int64_t> lastFrameHeardNanoseconds_{0};
  std::atomic<std::int64_t> lastProgressNanoseconds_{0};
  // Set by the data thread: the frames of the ring handed to the graph in
  // all, up to the last cycle.
  std::atomic<std::uint64_t> framesHandedOut_{0};
  std::atomic<std::size_t> quantumFrames_{kQuantumFrames};
  // Set by the data thread: the frames the last TakeBack dropped.
  std::atomic<std::size_t> droppedFrames_{0};
  // The data thread's own.
  bool playing_ = false;
  bool raisedPriority_ = false;

  // The writer's own.
  std::uint64_t framesWritten_ = 0;
  bool paused_ = false;

  mutable std::mutex failureMutex_;
  std::string failure_;
  std::atomic<bool> failed_{false};

  // Last: destroyed first, while everything its callbacks touch still lives.
  spa_hook streamListener_{};
  std::unique_ptr<pw_stream, StreamDestroy> stream_;
};

}  // namespace audio::output::pipewire
