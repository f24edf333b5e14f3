// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pipewire/pipewire_playback.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/audio/format-utils.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "audio/format/output_format.h"
#include "audio/output/pipewire/pipewire_registry.h"
#include "audio/output/real_time.h"

namespace audio::output::pipewire {
namespace {

// Longer than any cycle; a data thread that does not run an action by then
// is not running yet (or is stuck with the server).
constexpr auto kDataThreadTimeout = std::chrono::milliseconds(100);

using namespace std::chrono_literals;

// The writer is woken once half the ring is free: about 186 ms of sound
// to write at a time, well ahead of the graph.
constexpr std::size_t kWakeFill = PipeWirePlayback::kRingFrames / 2;
// What a writer hands over at a time: it decodes a block between writes,
// and checks for an interruption as often.
constexpr std::size_t kBlockFrames = 2048;
// The graph's cycles are the server's clock: none that takes frames while
// the ring holds some, for this long, is a stall.
constexpr auto kStallTimeout = kClockStallTimeout;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

constexpr const char* kClosedMessage = "the PipeWire server closed the connection";
// The data thread is part of the server's graph: every cycle waits for it.
// PipeWire's own server data thread runs at 88; this one just below, above
// every other thread of a sound server (PulseAudio's run at 5 and 6).
constexpr int kDataThreadPriority = 83;

// The steady clock is CLOCK_MONOTONIC, the clock of the graph's times.
std::chrono::steady_clock::time_point FromMonotonic(std::int64_t nanoseconds) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds));
}

bool RaiseToDataThreadPriority() noexcept {
  sched_param parameters{};
  parameters.sched_priority = kDataThreadPriority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

// Where the system refuses the graph's priority (an RLIMIT_RTPRIO below it),
// the writer's lower one may still be granted.
void RaiseDataThread() noexcept {
  if (!RaiseToDataThreadPriority()) RaiseToRealTimePriority();
}

std::int64_t FramesToNanoseconds(std::int64_t frames) {
  return frames * kNanosecondsPerSecond / kOutputRate;
}

// When the `frames`-th frame handed to the graph in the cycle that `time`
// describes has been heard: the cycle's start, the graph's delay to the
// device, the frames a resampler holds, and the frames before it.
std::int64_t HeardAt(const pw_time& time, std::size_t frames) {
  std::int64_t delay = 0;
  if (time.rate.denom != 0) {
    delay = time.delay * static_cast<std::int64_t>(time.rate.num) * kNanosecondsPerSecond /
            static_cast<std::int64_t>(time.rate.denom);
  }
  return time.now + delay + FramesToNanoseconds(static_cast<std::int64_t>(time.buffered + frames));
}

pw_properties* StreamProperties(const std::string& node, const StreamIdentity& identity) {
  const PipeWireFunctions& pipewire = PipeWire();
  const std::string rate = std::to_string(kOutputRate);
  const std::string latency = std::to_string(PipeWirePlayback::kQuantumFrames) + "/" + rate;
  // node.rate asks the graph to run at the stream's rate where it may
  // switch (its allowed rates include 44,100 Hz): no resampling on the way.
  const std::string nodeRate = "1/" + rate;
  pw_properties* properties = pipewire.properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_NODE_LATENCY,
      latency.c_str(), PW_KEY_NODE_RATE, nodeRate.c_str(), nullptr);
  if (properties == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot allocate properties");
  const std::pair<const char*, const std::string*> named[] = {
      {PW_KEY_APP_NAME, &identity.application},
      {PW_KEY_MEDIA_NAME, &identity.media},
      {PW_KEY_MEDIA_ROLE, &identity.role},
      {PW_KEY_TARGET_OBJECT, &node},
  };
  for (const auto& [key, value] : named) {
    if (!value->empty()) pipewire.properties_set(properties, key, value->c_str());
  }
  return properties;
}

// The one format the stream offers: the adapter on the client's side
// converts it to whatever the graph runs.
const spa_pod* OutputFormat(spa_pod_builder& builder) {
  spa_audio_info_raw format{};
  format.format = SPA_AUDIO_FORMAT_S16_LE;
  format.rate = kOutputRate;
  format.channels = kOutputChannels;
  format.position[0] = SPA_AUDIO_CHANNEL_FL;
  format.position[1] = SPA_AUDIO_CHANNEL_FR;
  return spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format);
}

constexpr pw_stream_events MakeStreamEvents(void (*stateChanged)(void*, pw_stream_state,
                                                                 pw_stream_state, const char*),
                                            void (*process)(void*)) {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = stateChanged;
  events.process = process;
  return events;
}

}  // namespace

PipeWirePlayback::PipeWirePlayback(const std::string& node, const StreamIdentity& identity)
    : name_(node.empty() ? "pipewire" : "pipewire:" + node),
      connection_(identity.application),
      stream_(nullptr, StreamDestroy{&connection_}) {
  Connect(node, identity);
}

void PipeWirePlayback::Connect(const std::string& node, const StreamIdentity& identity) {
  const PipeWireFunctions& pipewire = PipeWire();
  const LoopLock lock(connection_.Loop());
  // Asked for before the stream, answered while the session manager links
  // it: the check costs one round trip, and nothing has been written yet.
  std::optional<SinkRegistry> registry;
  if (!node.empty()) registry.emplace(connection_);
  const std::string& streamName = identity.application.empty() ? name_ : identity.application;
  stream_.reset(pipewire.stream_new(connection_.Core(), streamName.c_str(),
                                    StreamProperties(node, identity)));
  if (!stream_) throw std::system_error(errno, std::generic_category(), "cannot create a stream");
  static constexpr pw_stream_events kEvents = MakeStreamEvents(&OnStateChanged, &OnProcess);
  pipewire.stream_add_listener(stream_.get(), &streamListener_, &kEvents, this);

  std::array<std::uint8_t, 1024> podMemory{};
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, podMemory.data(), podMemory.size());
  const spa_pod* parameters[] = {OutputFormat(builder)};
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  const int connected =
      pipewire.stream_connect(stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, parameters, 1);
  if (connected < 0)
    throw std::system_error(-connected, std::generic_category(), "cannot connect the stream");
  KeepPlaybackPluginsLoaded();

  if (registry) {
    connection_.Roundtrip();
    if (!registry->Has(node)) throw std::runtime_error("no sink is called '" + node + "'");
  }
}

std::size_t PipeWirePlayback::BlockFrames() const { return kBlockFrames; }

std::size_t PipeWirePlayback::Write(std::span<const std::int16_t> samples,
                                    const Interruption* interruption) {
  if (paused_) SetActive(true);
  const std::size_t frames = samples.size() / kOutputChannels;
  std::size_t written = 0;
  for (;;) {
    ThrowIfFailed();
    written += ring_.Write(samples.subspan(written * kOutputChannels));
    if (written == frames) break;
    if (!WaitForFill(kWakeFill, interruption)) break;
  }
  framesWritten_ += written;
  return written;
}

bool PipeWirePlayback::Drain(const Interruption* interruption) {
  if (interruption != nullptr && interruption->Raised()) return false;
  ThrowIfFailed();
  // Lets the data thread start with less than a quantum in the ring.
  drainRequested_ = true;
  if (!WaitForFill(0, interruption)) return false;
  const Clock::time_point heard =
      FromMonotonic(lastFrameHeardNanoseconds_.load(std::memory_order_acquire));
  for (;;) {
    ThrowIfFailed();
    const Waited waited = WaitFor(heard, interruption);
    if (waited == Waited::kInterrupted) return false;
    if (waited == Waited::kTimedOut) break;
  }
  // The next segment starts, again, with a quantum in the ring.
  OnDataThread([this] {
    playing_ = false;
    drainRequested_ = false;
  });
  return true;
}

std::uint64_t PipeWirePlayback::FramesHeard() {
  ThrowIfFailed();
  // Read in this order: the data thread stores the time after the count,
  // so a time newer than the count errs towards fewer frames heard.
  const std::uint64_t handedOut = framesHandedOut_.load(std::memory_order_acquire);
  const std::int64_t lastHeard = lastFrameHeardNanoseconds_.load(std::memory_order_acquire);
  const auto ahead =
      std::chrono::duration_cast<std::chrono::nanoseconds>(FromMonotonic(lastHeard) - Clock::now())
          .count();
  const auto unheard = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ahead) * kOutputRate /
                                                  kNanosecondsPerSecond);
  return std::min(framesWritten_, handedOut - std::min(unheard, handedOut));
}

std::uint64_t PipeWirePlayback::TakeBack() {
  droppedFrames_ = 0;
  OnDataThread([this] { droppedFrames_ = ring_.DropAllBut(quantumFrames_); });
  framesWritten_ -= droppedFrames_;
  return framesWritten_;
}

void PipeWirePlayback::Drop() noexcept {
  try {
    OnDataThread([this] {
      ring_.DropAllBut(0);
      playing_ = false;
      drainRequested_ = false;
    });
  } catch (...) {
    // Nothing more to stop: the stream goes with the output.
  }
}

void PipeWirePlayback::Pause() { SetActive(false); }

void PipeWirePlayback::SetActive(bool active) {
  ThrowIfFailed();
  const LoopLock lock(connection_.Loop());
  const int result = PipeWire().stream_set_active(stream_.get(), active);
  if (result < 0)
    throw std::system_error(-result, std::generic_category(),
                            active ? "cannot resume the stream" : "cannot pause the stream");
  paused_ = !active;
}

void PipeWirePlayback::SetMediaName(const std::string& name) {
  const LoopLock lock(connection_.Loop());
  const spa_dict_item item{PW_KEY_MEDIA_NAME, name.c_str()};
  spa_dict properties{};
  properties.n_items = 1;
  properties.items = &item;
  PipeWire().stream_update_properties(stream_.get(), &properties);
}

void PipeWirePlayback::OnStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                                      const char* error) {
  auto* self = static_cast<PipeWirePlayback*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    self->Fail(std::string("the PipeWire server failed the stream: ") +
               (error != nullptr ? error : "no reason"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED) {
    // Only the server's going away unconnects a stream before it is
    // destroyed; the destroy's own notice comes when nothing waits.
    self->Fail(kClosedMessage);
  }
}

void PipeWirePlayback::OnProcess(void* data) { static_cast<PipeWirePlayback*>(data)->Process(); }

// On the data thread, once a cycle: no lock, no allocation, no wait.
void PipeWirePlayback::Process() {
  if (!raisedPriority_) {
    // The library starts its data thread with the scheduling of whoever
    // made the context (module-rt, which would raise it, needs D-Bus for
    // rtkit); it holds the graph's deadline, so it must not wait behind a
    // busy machine.
    RaiseDataThread();
    raisedPriority_ = true;
  }
  const PipeWireFunctions& pipewire = PipeWire();
  pw_buffer* buffer = pipewire.stream_dequeue_buffer(stream_.get());
  if (buffer == nullptr) return;
  HandOut(*buffer);
  pipewire.stream_queue_buffer(stream_.get(), buffer);
  WakeWaiter();
}

void PipeWirePlayback::HandOut(pw_buffer& buffer) {
  spa_data& data = buffer.buffer->datas[0];
  if (data.data == nullptr) {
    data.chunk->size = 0;
    return;
  }
  const std::size_t capacity = data.maxsize / kBytesPerOutputFrame;
  const std::size_t wanted =
      std::min<std::size_t>(buffer.requested != 0 ? buffer.requested : kQuantumFrames, capacity);
  quantumFrames_.store(wanted, std::memory_order_relaxed);
  const std::span samples(static_cast<std::int16_t*>(data.data), wanted * kOutputChannels);
  const std::size_t fill = ring_.Fill();
  // A start with less than a quantum would leave a gap after the first
  // frames; silence until the writer has given a quantum or asks to drain.
  if (!playing_ && fill > 0 && (fill >= wanted || drainRequested_)) playing_ = true;
  const std::size_t taken = playing_ ? ring_.Read(samples) : 0;
  std::fill(samples.begin() + static_cast<std::ptrdiff_t>(taken * kOutputChannels), samples.end(),
            0);
  data.chunk->offset = 0;
  data.chunk->stride = kBytesPerOutputFrame;
  data.chunk->size = static_cast<std::uint32_t>(wanted * kBytesPerOutputFrame);
  buffer.size = wanted;
  if (taken == 0) return;
  pw_time time{};
  PipeWire().stream_get_time_n(stream_.get(), &time, sizeof time);
  framesHandedOut_.fetch_add(taken, std::memory_order_release);
  lastFrameHeardNanoseconds_.store(HeardAt(time, taken), std::memory_order_release);
  lastProgressNanoseconds_.store(time.now, std::memory_order_release);
}

void PipeWirePlayback::WakeWaiter() {
  std::int64_t fill = wakeFill_.load(std::memory_order_acquire);
  if (fill < 0 || static_cast<std::int64_t>(ring_.Fill()) > fill) return;
  if (wakeFill_.compare_exchange_strong(fill, -1)) wakeup_.Raise();
}

void PipeWirePlayback::Fail(const std::string& message) {
  {
    const std::lock_guard lock(failureMutex_);
    if (!failed_) failure_ = message;
  }
  failed_ = true;
  wakeup_.Raise();
}

void PipeWirePlayback::ThrowIfFailed() const {
  if (!failed_) return;
  const std::lock_guard lock(failureMutex_);
  throw std::runtime_error(failure_);
}

bool PipeWirePlayback::WaitForFill(std::size_t fill, const Interruption* interruption) {
  const Clock::time_point waitStarted = Clock::now();
  for (;;) {
    wakeFill_.store(static_cast<std::int64_t>(fill), std::memory_order_seq_cst);
    // Checked after the store: a cycle that read the ring before it would
    // not wake us.
    if (ring_.Fill() <= fill) {
      wakeFill_.store(-1);
      return true;
    }
    // A second from the last cycle that took frames, or from the start of
    // the wait when none has yet.
    const Clock::time_point progress = std::max(
        waitStarted, FromMonotonic(lastProgressNanoseconds_.load(std::memory_order_acquire)));
    const Waited waited = WaitFor(progress + kStallTimeout, interruption);
    wakeFill_.store(-1);
    ThrowIfFailed();
    if (waited == Waited::kInterrupted) return false;
    const Clock::time_point latest = std::max(
        waitStarted, FromMonotonic(lastProgressNanoseconds_.load(std::memory_order_acquire)));
    if (waited == Waited::kTimedOut && Clock::now() >= latest + kStallTimeout)
      throw OutputStalled();
  }
}

PipeWirePlayback::Waited PipeWirePlayback::WaitFor(Clock::time_point until,
                                                   const Interruption* interruption) {
  std::array<pollfd, 2> descriptors{
      pollfd{wakeup_.Descriptor(), POLLIN, 0},
      pollfd{interruption != nullptr ? interruption->Descriptor() : -1, POLLIN, 0}};
  for (;;) {
    if (interruption != nullptr && interruption->Raised()) return Waited::kInterrupted;
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return Waited::kTimedOut;
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(nanoseconds / kNanosecondsPerSecond),
                           static_cast<long>(nanoseconds % kNanosecondsPerSecond)};
    const int ready = ppoll(descriptors.data(), descriptors.size(), &timeout, nullptr);
    if (ready < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "cannot wait");
    if (ready > 0 && (descriptors[0].revents & POLLIN) != 0) {
      wakeup_.Clear();
      return Waited::kWoken;
    }
  }
}

template <typename Action>
void PipeWirePlayback::OnDataThread(Action action) {
  // On the heap, and freed by whichever side finishes with it last: the
  // data thread may run it after the invoke has returned.
  struct Task {
    Action action;
    std::atomic<bool> done{false};
    std::atomic<bool> abandoned{false};
  };
  auto* task = new Task{std::move(action)};
  const auto run = [](spa_loop* /*loop*/, bool /*async*/, uint32_t /*sequence*/,
                      const void* /*data*/, size_t /*size*/, void* userData) {
    auto* running = static_cast<Task*>(userData);
    running->action();
    if (running->abandoned.exchange(true)) {
      delete running;
    } else {
      running->done = true;
    }
    return 0;
  };
  const int result =
      PipeWire().data_loop_invoke(connection_.DataLoop(), run, 0, nullptr, 0, true, task);
  if (result < 0) {
    delete task;
    throw std::system_error(-result, std::generic_category(), "cannot reach the data thread");
  }
  const auto deadline = Clock::now() + kDataThreadTimeout;
  while (!task->done && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The data thread has run it (done), or will free it when it does.
  if (task->done || task->abandoned.exchange(true)) delete task;
}

void PipeWirePlayback::StreamDestroy::operator()(pw_stream* stream) const noexcept {
  connection->StopThread();
  PipeWire().stream_destroy(stream);
}

}  // namespace audio::output::pipewire
