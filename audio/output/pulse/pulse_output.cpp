// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/pulse/pulse_output.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "audio/format/output_format.h"
#include "audio/output/pulse/pulse_connection.h"
#include "audio/output/pulse/pulse_error.h"
#include "audio/output/pulse/server_socket.h"

namespace audio::output::pulse {
namespace {

using namespace std::chrono_literals;

// Without ADJUST_LATENCY or EARLY_REQUESTS the server gives the sink a
// latency of tlength less two requests (fix_playback_buffer_attr, in
// PulseAudio and in pipewire-pulse alike), so a deep buffer of large
// requests still leaves the sink a short one; ADJUST_LATENCY would give it
// half the buffer, EARLY_REQUESTS a whole request.
//
// The server asks for more once a request's worth is missing: the writer
// and libpulse's thread wake five times a second.
constexpr std::uint32_t kRequestFrames = kOutputRate / 5;
// The sink's latency: 5.8 ms, a power of two because PipeWire rounds the
// quantum of its graph down to one. A sink that cannot rewind (the test
// server's null sink) plays what it holds after a TakeBack, and the server
// acknowledges a drain up to this long before the last frame sounds.
constexpr std::uint32_t kSinkLatencyFrames = 256;
// A sink that carries its frames over a connection (module-tunnel-sink-new,
// RAOP: PA_SINK_NETWORK) hands the latency it is asked for on to the far
// server's stream, which underruns at 5.8 ms whenever the sink's thread is
// late, and the far server plays silence in the middle of the sound. 186 ms
// rides out a busy machine; the fade after a TakeBack comes that much later.
constexpr std::uint32_t kNetworkSinkLatencyFrames = 8192;
// A combine sink feeds its slaves' streams as they ask: idle, it keeps up
// to 200 ms of silence queued in each, and a stream asking 5.8 ms has its
// frames wait behind what is queued (its drain came 170 ms late in a
// caller's loop, though the sink reported 5 ms of latency). The slaves
// render blocks of the latency asked and sleep until a block's end, and a
// new stream's first frame waits for their next wake-up: in a caller's
// loop the next phrase follows at once only if it starts before the end of
// the block that held the last one's last frame, else after 200 ms of
// idle silence. What is left of that block depends on the phrase's length;
// 93 ms leaves on average the least overhead (twice 46 ms, so never less
// left than at 46 ms); the fade after a TakeBack comes that much later.
constexpr std::uint32_t kCombineSinkLatencyFrames = 4096;
// PulseAudio's name of the combine sink's module.
constexpr std::string_view kCombineSinkDriver = "module-combine-sink.c";
// A frame of prebuffering: playing starts with the first write and again
// right after an underrun, and the read index never runs past the write
// index (as it does without any), so every frame is heard where written.
constexpr std::uint32_t kPrebufferFrames = 1;
// A writer that takes this long between the TakeBack and its fade, beyond
// what the server's answer took, leaves the sink no frame to spare.
constexpr Clock::duration kTakeBackMargin = 3ms;
// A TakeBack waits this long for the server's timing, then takes nothing
// back: the fade must not wait for a server that hangs.
constexpr Clock::duration kTakeBackAnswerTimeout = 250ms;
// The longest wait after a drain for a sink to play what it holds; a sink
// may report several seconds (Bluetooth, a network sink).
constexpr Clock::duration kLongestSinkLatency = 3s;
// A sink that renders far ahead (PulseAudio's null sink with its default
// options holds one to two seconds) asks for nothing for a second or more:
// a write or a drain that waits this long asks the server how far its clock
// has come, and then as often again.
constexpr Clock::duration kClockCheckInterval = kAnswerTimeout;
// pipewire-pulse acknowledges a drain only once the graph has found the
// stream empty, one or two cycles after the one that took its last frame
// (4 to 10 ms at a quantum of 256 frames on an idle machine, whole cycles
// more on a busy one), and then reports no sink latency. The read
// index it reports after each cycle shows that cycle sooner: a drain asks
// for it this often from kReadIndexPollLead before the frames written run
// out (by the last answer), which covers a quantum of up to 4096 frames.
constexpr Clock::duration kReadIndexPollInterval = 2ms;
constexpr Clock::duration kReadIndexPollLead = 100ms;

Clock::duration FramesToDuration(std::uint64_t frames) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / kOutputRate));
}

std::uint64_t DurationToFrames(Clock::duration duration) {
  const double seconds =
      std::chrono::duration<double>(std::max(Clock::duration::zero(), duration)).count();
  return static_cast<std::uint64_t>(seconds * kOutputRate + 0.5);
}

Clock::duration Microseconds(pa_usec_t microseconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(microseconds));
}

constexpr pa_usec_t kLongestSinkLatencyMicroseconds =
    std::chrono::duration_cast<std::chrono::microseconds>(kLongestSinkLatency).count();

/// How far the sink runs ahead of the listener, by its own account. A report
/// beyond any sink's latency measures nothing (a combine sink whose estimate
/// of its slaves' clock has gone astray reports days, and goes on doing so
/// while it plays): the latency the sink was set up with stands in for it.
Clock::duration SinkLatency(const pa_timing_info& info) {
  if (info.sink_usec <= kLongestSinkLatencyMicroseconds) return Microseconds(info.sink_usec);
  return Microseconds(std::min(info.configured_sink_usec, kLongestSinkLatencyMicroseconds));
}

/// The combine sink a stream plays on: the sink and the module that made it
/// (and its streams to the slaves). It reports the average of its slaves'
/// latencies (each the slave's own and what waits in the slave's stream from
/// the combine sink: its adjust_rates feeds that average to the clock it
/// reports from). Slaves whose latencies differ (one held low by a recorder
/// or a low-latency device beside a Bluetooth one) play the last frame at
/// their own: the slowest plays it after the figure the combine sink reports.
struct CombineSink {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t module = PA_INVALID_INDEX;
};

struct RoleName {
  std::string_view pipewire;
  std::string_view pulse;
};

// PulseAudio's names of the media roles StreamIdentity names as PipeWire
// does; pipewire-pulse maps them back the same way.
constexpr RoleName kRoleNames[] = {
    {"Movie", "video"},        {"Music", "music"},         {"Game", "game"},
    {"Notification", "event"}, {"Communication", "phone"}, {"Production", "production"},
    {"Accessibility", "a11y"}, {"Test", "test"},
};

// A role of neither list goes through in lower case, as PulseAudio writes
// its own.
std::string PulseRole(const std::string& role) {
  for (const RoleName& name : kRoleNames) {
    if (name.pipewire == role) return std::string(name.pulse);
  }
  std::string lower = role;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char character) {
    return static_cast<char>(std::tolower(character));
  });
  return lower;
}

/// Buffer attributes that give the sink `sinkLatencyFrames` of latency.
pa_buffer_attr BufferAttributes(std::uint32_t sinkLatencyFrames) {
  pa_buffer_attr attributes{};
  attributes.maxlength = std::numeric_limits<std::uint32_t>::max();
  attributes.tlength = (2 * kRequestFrames + sinkLatencyFrames) * kBytesPerOutputFrame;
  attributes.prebuf = kPrebufferFrames * kBytesPerOutputFrame;
  attributes.minreq = kRequestFrames * kBytesPerOutputFrame;
  attributes.fragsize = std::numeric_limits<std::uint32_t>::max();
  return attributes;
}

struct ProplistFree {
  void operator()(pa_proplist* properties) const noexcept { Pulse().proplist_free(properties); }
};
using Proplist = std::unique_ptr<pa_proplist, ProplistFree>;

Proplist StreamProperties(const StreamIdentity& identity) {
  Proplist properties(Pulse().proplist_new());
  Pulse().proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, identity.media.c_str());
  if (!identity.role.empty()) {
    Pulse().proplist_sets(properties.get(), PA_PROP_MEDIA_ROLE, PulseRole(identity.role).c_str());
  }
  return properties;
}

struct StreamUnref {
  void operator()(pa_stream* stream) const noexcept {
    const PulseFunctions& pulse = Pulse();
    pulse.stream_set_state_callback(stream, nullptr, nullptr);
    pulse.stream_set_write_callback(stream, nullptr, nullptr);
    pulse.stream_unref(stream);
  }
};
using Stream = std::unique_ptr<pa_stream, StreamUnref>;

/// A timing snapshot of the server and when it was asked for.
struct Timing {
  pa_timing_info info{};
  Clock::time_point asked;
  Clock::time_point answered;
};

class PulseOutput final : public Output {
 public:
  PulseOutput(const std::string& sink, const StreamIdentity& identity);
  ~PulseOutput() override;

  const std::string& Name() const override { return name_; }
  std::size_t BufferFrames() const override { return bufferFrames_; }
  std::size_t BlockFrames() const override { return blockFrames_; }
  std::size_t Write(std::span<const std::int16_t> samples,
                    const Interruption* interruption) override;
  bool Drain(const Interruption* interruption) override;
  std::uint64_t FramesWritten() const override { return framesWritten_; }
  std::uint64_t FramesHeard() override;
  std::uint64_t TakeBack() override;
  void Drop() noexcept override;
  /// Corks the stream: the server pauses it and may suspend the sink.
  void Pause() override;
  void SetMediaName(const std::string& name) override;

 private:
  static void OnStateChange(pa_stream* stream, void* self) noexcept;
  static void OnWritable(pa_stream* stream, std::size_t bytes, void* self) noexcept;
  static void OnDrained(pa_stream* stream, int success, void* self) noexcept;
  static void OnTimingUpdated(pa_stream* stream, int success, void* self) noexcept;
  static void OnBufferSet(pa_stream* stream, int success, void* self) noexcept;
  static void OnSinkInfo(pa_context* context, const pa_sink_info* info, int last,
                         void* self) noexcept;
  static void OnServerInfo(pa_context* context, const pa_server_info* info, void* self) noexcept;
  static void OnCombineSinkInfo(pa_context* context, const pa_sink_info* info, int last,
                                void* self) noexcept;
  static void OnSlaveStreamInfo(pa_context* context, const pa_sink_input_info* info, int last,
                                void* self) noexcept;

  void Open(const std::string& sink, const StreamIdentity& identity);
  void Connect(const std::string& sink);
  void Lengthen(std::uint32_t sinkLatencyFrames);
  void TakeGeometry();
  // These need the lock.
  bool Ended() const;
  void Check() const;
  std::size_t RoomFrames() const;
  void Send(std::span<const std::int16_t> samples);
  void RestartAfterDrain();
  void Cork(bool cork);

  std::optional<Timing> UpdateTiming(Clock::duration timeout, const Interruption* interruption);
  void CheckClock(const Interruption* interruption);
  void NoteProgress();
  std::optional<Timing> PollReadIndex(Clock::time_point* next, const Interruption* interruption);
  void FinishDrain(const Interruption* interruption);
  bool WaitUntilHeard(const Interruption* interruption);
  bool WaitUntilHeard(const Timing& timing, const Interruption* interruption);
  void FollowServerAfterDrain(const pa_timing_info& info);
  Clock::duration SlowestSlaveLag(const Interruption* interruption);

  Connection connection_;
  std::string name_;
  Stream stream_;
  std::size_t bufferFrames_ = 0;
  std::size_t blockFrames_ = 0;
  std::uint64_t framesWritten_ = 0;
  // How far the server's positions run ahead of the frames written:
  // pipewire-pulse fills the last quantum of a drain with silence and counts
  // it, then reads on from there.
  std::uint64_t serverLead_ = 0;
  // Where the next write goes (in frames written) after a TakeBack or a
  // drain; whether it must end the frames a TakeBack took back; how many
  // frames of the room a TakeBack made the server has not yet asked for.
  std::optional<std::uint64_t> seekTo_;
  bool endsTakenBack_ = false;
  std::uint64_t takenBackRoom_ = 0;
  // pipewire-pulse 0.3 may leave a drained stream stopped for good (its
  // pw_stream stays "drained"); pausing and resuming it restarts it.
  bool restartsAfterDrain_ = false;
  // pipewire-pulse: a drain ends on the read index, not on the answer;
  // whether the last one did, and its answer is still to come.
  bool drainsByReadIndex_ = false;
  bool drainAnswerDue_ = false;
  bool drainedLast_ = false;
  bool corked_ = false;
  // The server's clock, as CheckClock last saw it: the frames it had
  // played, and when it was last seen to move (or to take frames).
  std::optional<std::uint64_t> clockFrames_;
  Clock::time_point clockMoved_ = Clock::now();
  // Set by the callbacks, under the lock.
  Operation sinkLookup_;
  std::optional<bool> sinkFound_;
  // The latency the sink needs instead of kSinkLatencyFrames, if any.
  std::optional<std::uint32_t> longerSinkLatencyFrames_;
  std::optional<CombineSink> combineSink_;
  // A combine sink's latency and its slowest slave's, by the answers to
  // SlowestSlaveLag's requests, and whether each list has come to its end.
  Operation combineLookup_;
  Operation slaveLookup_;
  std::optional<pa_usec_t> combineLatency_;
  pa_usec_t slowestSlaveLatency_ = 0;
  bool combineListed_ = false;
  bool slavesListed_ = false;
  Operation bufferChange_;
  std::optional<bool> bufferSet_;
  Operation serverLookup_;
  Operation drain_;
  std::optional<bool> drained_;
  Operation timingUpdate_;
  std::optional<bool> timingUpdated_;
};

PulseOutput::PulseOutput(const std::string& sink, const StreamIdentity& identity)
    : connection_(identity.application), name_(sink.empty() ? "pulse" : "pulse:" + sink) {
  try {
    Open(sink, identity);
  } catch (...) {
    // The stream is released without the lock only once the thread is gone.
    connection_.Stop();
    throw;
  }
}

void PulseOutput::Open(const std::string& sink, const StreamIdentity& identity) {
  const PulseFunctions& pulse = Pulse();
  {
    const Connection::Lock lock(connection_);
    const pa_sample_spec format{PA_SAMPLE_S16LE, kOutputRate,
                                static_cast<std::uint8_t>(kOutputChannels)};
    pa_channel_map channels{};
    channels.channels = static_cast<std::uint8_t>(kOutputChannels);
    channels.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
    channels.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
    const Proplist properties = StreamProperties(identity);
    stream_.reset(pulse.stream_new_with_proplist(connection_.Context(), identity.media.c_str(),
                                                 &format, &channels, properties.get()));
    if (!stream_)
      throw PulseError(pulse.context_errno(connection_.Context()), "cannot create a stream");
    pulse.stream_set_state_callback(stream_.get(), OnStateChange, this);
    pulse.stream_set_write_callback(stream_.get(), OnWritable, this);
  }
  Connect(sink);
}

PulseOutput::~PulseOutput() {
  // With libpulse's thread gone, the stream and its operations are released
  // without the lock and without a word to the server, which may hang.
  connection_.Stop();
}

void PulseOutput::Connect(const std::string& sink) {
  const PulseFunctions& pulse = Pulse();
  {
    const Connection::Lock lock(connection_);
    const pa_buffer_attr attributes = BufferAttributes(kSinkLatencyFrames);
    if (pulse.stream_connect_playback(stream_.get(), sink.empty() ? nullptr : sink.c_str(),
                                      &attributes, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
      throw PulseError(pulse.context_errno(connection_.Context()), "cannot open a playback stream");
    }
    // pipewire-pulse plays a stream meant for a sink it does not know on
    // the default one; asked in the same breath, the server answers both
    // in one round trip, and tells whether the sink is a network or a
    // combine sink.
    sinkLookup_.reset(pulse.context_get_sink_info_by_name(
        connection_.Context(), sink.empty() ? "@DEFAULT_SINK@" : sink.c_str(), OnSinkInfo, this));
    serverLookup_.reset(pulse.context_get_server_info(connection_.Context(), OnServerInfo, this));
  }
  const auto settled = [&] {
    const pa_stream_state_t state = pulse.stream_get_state(stream_.get());
    const bool streamSettled = state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    return connection_.Failed() ||
           (streamSettled && (sinkFound_.has_value() || !sinkLookup_) && !serverLookup_);
  };
  if (connection_.Wait(settled, Clock::now() + kAnswerTimeout, nullptr) == Waited::kTimedOut) {
    throw std::runtime_error("the PulseAudio server does not answer");
  }
  {
    const Connection::Lock lock(connection_);
    connection_.Check();
    sinkLookup_.reset();
    if (sinkFound_ == false && !sink.empty())
      throw std::runtime_error("no sink is called '" + sink + "'");
    if (pulse.stream_get_state(stream_.get()) != PA_STREAM_READY) {
      const int code = pulse.context_errno(connection_.Context());
      if (code == PA_ERR_NOENTITY && !sink.empty())
        throw std::runtime_error("no sink is called '" + sink + "'");
      throw PulseError(code, "cannot open a playback stream");
    }
    if (!longerSinkLatencyFrames_) {
      TakeGeometry();
      return;
    }
  }
  Lengthen(*longerSinkLatencyFrames_);
}

// One more round trip, for a network or combine sink only.
void PulseOutput::Lengthen(std::uint32_t sinkLatencyFrames) {
  const PulseFunctions& pulse = Pulse();
  {
    const Connection::Lock lock(connection_);
    const pa_buffer_attr attributes = BufferAttributes(sinkLatencyFrames);
    bufferChange_.reset(
        pulse.stream_set_buffer_attr(stream_.get(), &attributes, OnBufferSet, this));
    if (!bufferChange_)
      throw PulseError(pulse.context_errno(connection_.Context()),
                       "cannot set the stream's latency");
  }
  if (connection_.Wait([this] { return Ended() || bufferSet_.has_value(); },
                       Clock::now() + kAnswerTimeout, nullptr) == Waited::kTimedOut) {
    throw std::runtime_error("the PulseAudio server does not answer");
  }
  const Connection::Lock lock(connection_);
  Check();
  bufferChange_.reset();
  if (bufferSet_ != true)
    throw PulseError(pulse.context_errno(connection_.Context()), "cannot set the stream's latency");
  TakeGeometry();
}

void PulseOutput::OnServerInfo(pa_context* /*context*/, const pa_server_info* info,
                               void* self) noexcept {
  auto* output = static_cast<PulseOutput*>(self);
  const std::string_view name =
      info != nullptr && info->server_name != nullptr ? info->server_name : "";
  output->restartsAfterDrain_ = name.find("PipeWire") != std::string_view::npos;
  output->drainsByReadIndex_ = output->restartsAfterDrain_;
  output->serverLookup_.reset();
  output->connection_.Wake();
}

void PulseOutput::OnSinkInfo(pa_context* /*context*/, const pa_sink_info* info, int last,
                             void* self) noexcept {
  auto* output = static_cast<PulseOutput*>(self);
  if (info != nullptr) {
    output->sinkFound_ = true;
    if ((info->flags & PA_SINK_NETWORK) != 0) {
      output->longerSinkLatencyFrames_ = kNetworkSinkLatencyFrames;
    } else if (info->driver != nullptr && info->driver == kCombineSinkDriver) {
      output->longerSinkLatencyFrames_ = kCombineSinkLatencyFrames;
      output->combineSink_ = CombineSink{info->index, info->owner_module};
    }
  } else if (last != 0 && !output->sinkFound_) {
    output->sinkFound_ = false;
  }
  output->connection_.Wake();
}

// The server may have changed what was asked for (pipewire-pulse raises
// small requests to its quantum).
void PulseOutput::TakeGeometry() {
  const pa_buffer_attr* attributes = Pulse().stream_get_buffer_attr(stream_.get());
  if (attributes == nullptr) {
    throw PulseError(Pulse().context_errno(connection_.Context()),
                     "cannot read the stream's buffer sizes");
  }
  const std::size_t target = attributes->tlength / kBytesPerOutputFrame;
  const std::size_t request = attributes->minreq / kBytesPerOutputFrame;
  const std::size_t sink = target > 2 * request ? target - 2 * request : 0;
  blockFrames_ = std::max<std::size_t>(request, 1);
  bufferFrames_ = target + sink;
}

void PulseOutput::OnStateChange(pa_stream* /*stream*/, void* self) noexcept {
  static_cast<PulseOutput*>(self)->connection_.Wake();
}

void PulseOutput::OnWritable(pa_stream* /*stream*/, std::size_t /*bytes*/, void* self) noexcept {
  static_cast<PulseOutput*>(self)->connection_.Wake();
}

void PulseOutput::OnDrained(pa_stream* /*stream*/, int success, void* self) noexcept {
  auto* output = static_cast<PulseOutput*>(self);
  output->drained_ = success != 0;
  output->connection_.Wake();
}

void PulseOutput::OnBufferSet(pa_stream* /*stream*/, int success, void* self) noexcept {
  auto* output = static_cast<PulseOutput*>(self);
  output->bufferSet_ = success != 0;
  output->connection_.Wake();
}

void PulseOutput::OnTimingUpdated(pa_stream* /*stream*/, int success, void* self) noexcept {
  auto* output = static_cast<PulseOutput*>(self);
  output->timingUpdated_ = success != 0;
  output->connection_.Wake();
}

bool PulseOutput::Ended() const {
  return connection_.Failed() || !PA_STREAM_IS_GOOD(Pulse().stream_get_state(stream_.get()));
}

void PulseOutput::Check() const {
  connection_.Check();
  if (PA_STREAM_IS_GOOD(Pulse().stream_get_state(stream_.get()))) return;
  throw PulseError(Pulse().context_errno(connection_.Context()),
                   "the PulseAudio server ended the stream");
}

// After a TakeBack the server asks again for the room it made only once a
// whole request is missing; the fade may go there at once.
std::size_t PulseOutput::RoomFrames() const {
  const std::size_t writable = Pulse().stream_writable_size(stream_.get());
  const std::size_t frames =
      writable == static_cast<std::size_t>(-1) ? 0 : writable / kBytesPerOutputFrame;
  return std::max<std::size_t>(frames, static_cast<std::size_t>(takenBackRoom_));
}

void PulseOutput::Send(std::span<const std::int16_t> samples) {
  if (corked_) Cork(false);
  if (drainedLast_) RestartAfterDrain();
  std::int64_t offset = 0;
  pa_seek_mode_t mode = PA_SEEK_RELATIVE;
  if (seekTo_) {
    // The server plays nothing past its write index: writing there ends
    // the stream's old frames.
    offset = static_cast<std::int64_t>((*seekTo_ + serverLead_) * kBytesPerOutputFrame);
    mode = PA_SEEK_ABSOLUTE;
  }
  if (Pulse().stream_write(stream_.get(), samples.data(), samples.size_bytes(), nullptr, offset,
                           mode) < 0) {
    throw PulseError(Pulse().context_errno(connection_.Context()), "cannot write to the stream");
  }
  seekTo_.reset();
  endsTakenBack_ = false;
  NoteProgress();
  const std::uint64_t frames = samples.size() / kOutputChannels;
  framesWritten_ += frames;
  takenBackRoom_ -= std::min(takenBackRoom_, frames);
}

// Queued before the frames, so the server has the stream running again
// when they come.
void PulseOutput::RestartAfterDrain() {
  drainedLast_ = false;
  if (!restartsAfterDrain_) return;
  const PulseFunctions& pulse = Pulse();
  const Operation pausing(pulse.stream_cork(stream_.get(), 1, nullptr, nullptr));
  const Operation resuming(pulse.stream_cork(stream_.get(), 0, nullptr, nullptr));
  if (!pausing || !resuming)
    throw PulseError(pulse.context_errno(connection_.Context()), "cannot restart the stream");
}

std::size_t PulseOutput::Write(std::span<const std::int16_t> samples,
                               const Interruption* interruption) {
  const std::size_t frames = samples.size() / kOutputChannels;
  if (frames > 0) FinishDrain(interruption);
  std::size_t written = 0;
  Clock::time_point progress = Clock::now();
  while (written < frames && (interruption == nullptr || !interruption->Raised())) {
    {
      const Connection::Lock lock(connection_);
      Check();
      const std::size_t count = std::min(RoomFrames(), frames - written);
      if (count > 0) {
        Send(samples.subspan(written * kOutputChannels, count * kOutputChannels));
        written += count;
        progress = Clock::now();
        continue;
      }
    }
    const auto writable = [this] { return Ended() || RoomFrames() > 0; };
    if (connection_.Wait(writable, progress + kClockCheckInterval, interruption) ==
        Waited::kTimedOut) {
      // No room is no fault while the server's clock moves on.
      CheckClock(interruption);
      progress = Clock::now();
    }
  }
  return written;
}

void PulseOutput::NoteProgress() {
  clockMoved_ = Clock::now();
  clockFrames_.reset();
}

// A server that does not answer, or whose clock has not moved for
// kClockStallTimeout while it holds frames not yet heard, has stalled.
void PulseOutput::CheckClock(const Interruption* interruption) {
  const std::optional<Timing> timing = UpdateTiming(kAnswerTimeout, interruption);
  if (!timing) {
    if (interruption != nullptr && interruption->Raised()) return;
    throw OutputStalled();
  }
  const pa_timing_info& info = timing->info;
  const auto read =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, info.read_index)) / kBytesPerOutputFrame;
  const std::uint64_t ahead = DurationToFrames(SinkLatency(info));
  // The frames played by the server's own account, not moved on by the time
  // since its answer: what stands still when its clock does.
  const std::uint64_t played = read - std::min(ahead, read);
  const Connection::Lock lock(connection_);
  if (info.read_index_corrupt != 0 || clockFrames_ != played ||
      played >= framesWritten_ + serverLead_) {
    clockFrames_ = played;
    clockMoved_ = timing->answered;
    return;
  }
  if (timing->answered - clockMoved_ >= kClockStallTimeout) throw OutputStalled();
}

bool PulseOutput::Drain(const Interruption* interruption) {
  if (interruption != nullptr && interruption->Raised()) return false;
  const PulseFunctions& pulse = Pulse();
  {
    const Connection::Lock lock(connection_);
    Check();
    // A TakeBack that nothing followed: one silent frame ends the old ones.
    if (endsTakenBack_) {
      const std::int16_t silence[kOutputChannels] = {};
      Send(silence);
    }
    if (drain_) pulse.operation_cancel(drain_.get());
    drainAnswerDue_ = false;
    drained_.reset();
    drain_.reset(pulse.stream_drain(stream_.get(), OnDrained, this));
    if (!drain_)
      throw PulseError(pulse.context_errno(connection_.Context()), "cannot drain the stream");
  }
  // The server acknowledges the drain once its sink has taken the last
  // frame: on a sink that renders far ahead, seconds may pass while its
  // clock moves on. However long it reports, the wait is bounded.
  const Clock::time_point started = Clock::now();
  const Clock::time_point latest =
      started + FramesToDuration(bufferFrames_) + kLongestSinkLatency + kAnswerTimeout;
  Clock::time_point check = started + FramesToDuration(bufferFrames_) + kAnswerTimeout;
  Clock::time_point poll = drainsByReadIndex_ ? started : Clock::time_point::max();
  for (;;) {
    const Waited waited = connection_.Wait([this] { return Ended() || drained_.has_value(); },
                                           std::min({check, latest, poll}), interruption);
    if (waited == Waited::kInterrupted) return false;
    if (waited == Waited::kReady) break;
    const Clock::time_point now = Clock::now();
    if (now >= latest) throw OutputStalled();
    if (now >= check) {
      CheckClock(interruption);
      check = Clock::now() + kClockCheckInterval;
    }
    if (now >= poll) {
      // The answer stays due: the next write waits for it (FinishDrain).
      if (const std::optional<Timing> taken = PollReadIndex(&poll, interruption)) {
        drainAnswerDue_ = true;
        return WaitUntilHeard(*taken, interruption);
      }
    }
    if (interruption != nullptr && interruption->Raised()) return false;
  }
  {
    const Connection::Lock lock(connection_);
    Check();
    if (!*drained_)
      throw PulseError(pulse.context_errno(connection_.Context()), "cannot drain the stream");
    drain_.reset();
  }
  return WaitUntilHeard(interruption);
}

std::optional<Timing> PulseOutput::UpdateTiming(Clock::duration timeout,
                                                const Interruption* interruption) {
  const PulseFunctions& pulse = Pulse();
  Timing timing;
  timing.asked = Clock::now();
  {
    const Connection::Lock lock(connection_);
    Check();
    timingUpdated_.reset();
    timingUpdate_.reset(pulse.stream_update_timing_info(stream_.get(), OnTimingUpdated, this));
    if (!timingUpdate_)
      throw PulseError(pulse.context_errno(connection_.Context()), "cannot ask for the timing");
  }
  const auto answered = [this] { return Ended() || timingUpdated_.has_value(); };
  if (connection_.Wait(answered, timing.asked + timeout, interruption) != Waited::kReady) {
    return std::nullopt;
  }
  timing.answered = Clock::now();
  const Connection::Lock lock(connection_);
  Check();
  timingUpdate_.reset();
  const pa_timing_info* info = pulse.stream_get_timing_info(stream_.get());
  if (!*timingUpdated_ || info == nullptr) return std::nullopt;
  timing.info = *info;
  return timing;
}

// The server's timing during a drain: an answer whose read index has
// passed its write index, when the sink has taken every frame (pipewire-pulse
// then has padded the last quantum with silence, and reads no further until
// the next write); else nothing, and `next` is when to ask again.
std::optional<Timing> PulseOutput::PollReadIndex(Clock::time_point* next,
                                                 const Interruption* interruption) {
  std::optional<Timing> timing = UpdateTiming(kAnswerTimeout, interruption);
  if (!timing) {
    if (interruption != nullptr && interruption->Raised()) return std::nullopt;
    throw OutputStalled();
  }
  const pa_timing_info& info = timing->info;
  if (info.read_index_corrupt == 0 && info.write_index_corrupt == 0 &&
      info.read_index > info.write_index) {
    return timing;
  }
  const auto unread =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, info.write_index - info.read_index)) /
      kBytesPerOutputFrame;
  *next = timing->answered +
          std::max(kReadIndexPollInterval, FramesToDuration(unread) - kReadIndexPollLead);
  return std::nullopt;
}

// A drain that ended on the read index leaves the server's answer due; the
// stream's next frames follow it (bounded: a corked stream is never
// answered). A drain that was interrupted is not waited for: the frames
// written after it keep the server from answering.
void PulseOutput::FinishDrain(const Interruption* interruption) {
  if (!drainAnswerDue_) return;
  drainAnswerDue_ = false;
  {
    const Connection::Lock lock(connection_);
    if (!drain_ || drained_.has_value()) {
      drain_.reset();
      return;
    }
  }
  connection_.Wait([this] { return Ended() || drained_.has_value(); },
                   Clock::now() + kAnswerTimeout, interruption);
  const Connection::Lock lock(connection_);
  if (drain_ && !drained_.has_value()) Pulse().operation_cancel(drain_.get());
  drain_.reset();
}

// The server acknowledges a drain once the sink has taken the last frame,
// which it plays one sink latency later: the latency it reports less the
// silence it has rendered after that frame. A stream that ended earlier
// would be cut there on a sink that rewinds when its input goes.
bool PulseOutput::WaitUntilHeard(const Interruption* interruption) {
  const std::optional<Timing> timing = UpdateTiming(kAnswerTimeout, interruption);
  if (!timing) {
    if (interruption != nullptr && interruption->Raised()) return false;
    throw OutputStalled();
  }
  return WaitUntilHeard(*timing, interruption);
}

// `timing`: an answer given once the sink had taken the last frame.
bool PulseOutput::WaitUntilHeard(const Timing& timing, const Interruption* interruption) {
  const pa_timing_info& info = timing.info;
  FollowServerAfterDrain(info);
  const std::uint64_t silence =
      info.playing != 0
          ? 0
          : static_cast<std::uint64_t>(std::max<std::int64_t>(0, info.since_underrun));
  const Clock::duration ahead = SinkLatency(info) + SlowestSlaveLag(interruption) -
                                FramesToDuration(silence / kBytesPerOutputFrame);
  const Clock::time_point snapshot = timing.asked + (timing.answered - timing.asked) / 2;
  const Clock::time_point heard =
      snapshot + std::clamp(ahead, Clock::duration::zero(), kLongestSinkLatency);
  return connection_.Wait([this] { return Ended(); }, heard, interruption) != Waited::kInterrupted;
}

// How much later than the combine sink's figure its slowest slave plays
// what the combine sink has rendered: that slave's latency and its stream's
// queue, less the combine sink's own latency, asked in one round trip (the
// difference stays as the sinks render on). Zero on other sinks, and when
// the server does not answer soon: the end then comes by the combine sink's
// own figure, as it did before.
Clock::duration PulseOutput::SlowestSlaveLag(const Interruption* interruption) {
  if (!combineSink_) return Clock::duration::zero();
  const PulseFunctions& pulse = Pulse();
  {
    const Connection::Lock lock(connection_);
    combineLatency_.reset();
    slowestSlaveLatency_ = 0;
    combineListed_ = false;
    slavesListed_ = false;
    combineLookup_.reset(pulse.context_get_sink_info_by_index(
        connection_.Context(), combineSink_->index, OnCombineSinkInfo, this));
    slaveLookup_.reset(
        pulse.context_get_sink_input_info_list(connection_.Context(), OnSlaveStreamInfo, this));
    if (!combineLookup_ || !slaveLookup_) return Clock::duration::zero();
  }
  const auto listed = [this] { return Ended() || (combineListed_ && slavesListed_); };
  const Waited waited =
      connection_.Wait(listed, Clock::now() + kTakeBackAnswerTimeout, interruption);
  const Connection::Lock lock(connection_);
  // Unanswered requests are cancelled: their answers must not come into a
  // later round.
  if (!combineListed_) pulse.operation_cancel(combineLookup_.get());
  if (!slavesListed_) pulse.operation_cancel(slaveLookup_.get());
  combineLookup_.reset();
  slaveLookup_.reset();
  if (waited != Waited::kReady || !combineLatency_ || slowestSlaveLatency_ <= *combineLatency_ ||
      slowestSlaveLatency_ > kLongestSinkLatencyMicroseconds) {
    return Clock::duration::zero();
  }
  return Microseconds(slowestSlaveLatency_ - *combineLatency_);
}

void PulseOutput::OnCombineSinkInfo(pa_context* /*context*/, const pa_sink_info* info, int last,
                                    void* self) noexcept {
  auto* output = static_cast<PulseOutput*>(self);
  if (info != nullptr) output->combineLatency_ = info->latency;
  if (last != 0) output->combineListed_ = true;
  output->connection_.Wake();
}

// The combine sink's module owns its streams to the slaves.
void PulseOutput::OnSlaveStreamInfo(pa_context* /*context*/, const pa_sink_input_info* info,
                                    int last, void* self) noexcept {
  auto* output = static_cast<PulseOutput*>(self);
  if (info != nullptr && output->combineSink_ &&
      info->owner_module == output->combineSink_->module &&
      info->sink != output->combineSink_->index) {
    output->slowestSlaveLatency_ =
        std::max(output->slowestSlaveLatency_, info->buffer_usec + info->sink_usec);
  }
  if (last != 0) output->slavesListed_ = true;
  output->connection_.Wake();
}

// The next write goes where the server reads on, past any silence it added.
void PulseOutput::FollowServerAfterDrain(const pa_timing_info& info) {
  const Connection::Lock lock(connection_);
  drainedLast_ = true;
  if (info.read_index_corrupt != 0) return;
  const auto read =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, info.read_index)) / kBytesPerOutputFrame;
  serverLead_ = std::max(serverLead_, read > framesWritten_ ? read - framesWritten_ : 0);
  seekTo_ = framesWritten_;
}

// What the server has read, less what its sink still holds ahead of the
// listener, less the silence it rendered after an underrun; moved on by the
// time the answer took to come back, while the stream plays.
std::uint64_t PulseOutput::FramesHeard() {
  const std::optional<Timing> timing = UpdateTiming(kAnswerTimeout, nullptr);
  if (!timing) throw OutputStalled();
  const pa_timing_info& info = timing->info;
  if (info.read_index_corrupt != 0) return 0;
  const auto serverRead =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, info.read_index)) / kBytesPerOutputFrame;
  const std::uint64_t read = serverRead > serverLead_ ? serverRead - serverLead_ : 0;
  const std::uint64_t silence =
      info.playing != 0
          ? 0
          : static_cast<std::uint64_t>(std::max<std::int64_t>(0, info.since_underrun)) /
                kBytesPerOutputFrame;
  const std::uint64_t sinkFrames = DurationToFrames(SinkLatency(info));
  const std::uint64_t ahead = sinkFrames - std::min(silence, sinkFrames);
  const std::uint64_t sinceAnswer =
      info.playing != 0 ? DurationToFrames(Clock::now() - timing->answered) : 0;
  const std::uint64_t heard = read - std::min(ahead, read) + sinceAnswer;
  return std::min(heard, framesWritten_);
}

std::uint64_t PulseOutput::TakeBack() {
  const std::optional<Timing> timing = UpdateTiming(kTakeBackAnswerTimeout, nullptr);
  if (!timing || timing->info.read_index_corrupt != 0) return framesWritten_;
  // Until the fade arrives, the sink goes on taking frames: for as long as
  // the answer took and the margin, and one sink latency ahead of that.
  const auto serverRead =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, timing->info.read_index)) /
      kBytesPerOutputFrame;
  const std::uint64_t read = serverRead > serverLead_ ? serverRead - serverLead_ : 0;
  const Clock::duration ahead = (Clock::now() - timing->asked) + kTakeBackMargin +
                                Microseconds(timing->info.configured_sink_usec);
  const std::uint64_t kept = std::min(framesWritten_, read + DurationToFrames(ahead));
  if (kept < framesWritten_) {
    const Connection::Lock lock(connection_);
    takenBackRoom_ += framesWritten_ - kept;
    framesWritten_ = kept;
    seekTo_ = kept;
    endsTakenBack_ = true;
  }
  return kept;
}

void PulseOutput::Drop() noexcept {
  const Connection::Lock lock(connection_);
  if (Ended()) return;
  const Operation flushing(Pulse().stream_flush(stream_.get(), nullptr, nullptr));
}

void PulseOutput::Pause() {
  const Connection::Lock lock(connection_);
  Check();
  // pipewire-pulse never answers a drain whose stream is corked.
  if (drainAnswerDue_ && drain_ && !drained_.has_value()) {
    Pulse().operation_cancel(drain_.get());
    drain_.reset();
  }
  drainAnswerDue_ = false;
  Cork(true);
}

// Queued, as the frames written after it are: the server has the stream
// running again when they come.
void PulseOutput::Cork(bool cork) {
  const Operation corking(Pulse().stream_cork(stream_.get(), cork ? 1 : 0, nullptr, nullptr));
  if (!corking)
    throw PulseError(Pulse().context_errno(connection_.Context()),
                     cork ? "cannot pause the stream" : "cannot resume the stream");
  corked_ = cork;
}

void PulseOutput::SetMediaName(const std::string& name) {
  const Connection::Lock lock(connection_);
  Check();
  const Operation renaming(Pulse().stream_set_name(stream_.get(), name.c_str(), nullptr, nullptr));
  if (!renaming)
    throw PulseError(Pulse().context_errno(connection_.Context()), "cannot rename the stream");
}

}  // namespace

}  // namespace audio::output::pulse

namespace audio::output {

std::unique_ptr<Output> OpenPulseOutput(const std::string& sink, const StreamIdentity& identity) {
  if (pulse::NoServerSocket()) throw ServerAbsent("no PulseAudio server is running");
  return std::make_unique<pulse::PulseOutput>(sink, identity);
}

}  // namespace audio::output
