// SPDX-License-Identifier: GPL-2.0-or-later
// Records a PipeWire sink's monitor for the benchmark and stamps every buffer.
//
//   bench-capture TARGET LATENCY_FRAMES
//
// Connects a capture stream (s16 stereo at 44,100 Hz) to the monitor of the
// sink named TARGET, asking the graph for LATENCY_FRAMES frames per cycle
// (node.latency), and writes to stdout, for every buffer it is given, a
// CaptureRecord followed by the buffer's frames. Runs until SIGINT or
// SIGTERM.
//
// Why a program of its own: a recorder that copies a pipe and stamps what it
// reads stamps its own scheduling, and pipewire-pulse hands parec its data
// from a main loop that does not run at real-time priority (short gaps,
// 20-40 ms of spread on a busy machine). This stream's buffers are handled
// on PipeWire's real-time data thread, and each carries the driver's own
// clock: the cycle's CLOCK_MONOTONIC time and its position in frames, so a
// frame's render time needs no estimate and a lost cycle shows as a jump.
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kBytesPerFrame = kChannels * sizeof(std::int16_t);
// Enough pipe for seconds of sound while the reader is busy: a full pipe
// would block the real-time thread and with it the whole graph.
constexpr int kPipeBytes = 1 << 20;
// More than the stream ever holds.
constexpr std::size_t kMostBuffersPerCycle = 64;
// Below the 88 that PipeWire's own data threads run at, above any player's.
constexpr int kRealTimePriority = 80;

/// What precedes every buffer's frames on stdout (native byte order).
struct CaptureRecord {
  /// "VBC1" read as a little-endian word.
  std::uint32_t magic;
  /// Frames that follow this record.
  std::uint32_t frames;
  /// CLOCK_MONOTONIC (ns) when the buffer reached this program.
  std::int64_t arrival_ns;
  /// CLOCK_MONOTONIC (ns) at which the driver started the cycle that handed
  /// the buffer over (pw_time.now).
  std::int64_t cycle_ns;
  /// The driver's position of the buffer's first frame, in frames of `rate`:
  /// that cycle's pw_time.ticks, less the frames of the buffers it handed
  /// over after this one.
  std::uint64_t ticks;
  /// The rate of `ticks` (frames per second; 0 when the stream had no time yet).
  std::uint32_t rate;
  std::uint32_t reserved;
};
static_assert(sizeof(CaptureRecord) == 40);
constexpr std::uint32_t kMagic = 0x31434256;

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// Puts the calling thread just below the server's real-time threads; true
/// when it took. The client library asks for real-time scheduling only
/// through RTKit or a portal, which a private server has neither of, and a
/// recorder on a normal thread misses cycles on a busy machine.
bool RaiseToRealTimePriority() {
  sched_param parameters{};
  parameters.sched_priority = kRealTimePriority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

/// Writes all of DATA to stdout; false when the reader has gone.
bool WriteAll(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(STDOUT_FILENO, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

struct MainLoopDeleter {
  void operator()(pw_main_loop* loop) const { pw_main_loop_destroy(loop); }
};
struct StreamDeleter {
  void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
using MainLoop = std::unique_ptr<pw_main_loop, MainLoopDeleter>;
using Stream = std::unique_ptr<pw_stream, StreamDeleter>;

/// The PipeWire library, initialised for the life of the object.
class Library {
 public:
  Library() { pw_init(nullptr, nullptr); }
  ~Library() { pw_deinit(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

/// The capture stream and the loop it runs on.
class Capture {
 public:
  Capture(const std::string& target, std::uint32_t latency_frames)
      : loop_(pw_main_loop_new(nullptr)) {
    if (!loop_)
      throw std::system_error(errno, std::generic_category(), "cannot create a main loop");
    pw_loop_add_signal(pw_main_loop_get_loop(loop_.get()), SIGINT, &Capture::OnSignal, this);
    pw_loop_add_signal(pw_main_loop_get_loop(loop_.get()), SIGTERM, &Capture::OnSignal, this);
    const std::string latency = std::to_string(latency_frames) + "/" + std::to_string(kRate);
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
        "Production", PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_STREAM_CAPTURE_SINK, "true",
        PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    stream_.reset(pw_stream_new_simple(pw_main_loop_get_loop(loop_.get()), "bench-capture",
                                       properties, &kEvents, this));
    if (!stream_) throw std::system_error(errno, std::generic_category(), "cannot create a stream");
    Connect();
  }

  void Run() {
    pw_main_loop_run(loop_.get());
    if (failure_) throw std::runtime_error(failureMessage_);
  }

 private:
  void Connect() {
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_S16_LE;
    format.rate = kRate;
    format.channels = kChannels;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* parameters[] = {
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    const int result =
        pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, parameters, 1);
    if (result < 0)
      throw std::system_error(-result, std::generic_category(), "cannot connect the stream");
  }

  // On the data thread: nothing here may wait but the write to the pipe.
  static void OnProcess(void* data) {
    auto* self = static_cast<Capture*>(data);
    if (!self->realTime_) self->realTime_ = RaiseToRealTimePriority();
    const std::int64_t arrival = MonotonicNanoseconds();
    pw_time time{};
    pw_stream_get_time_n(self->stream_.get(), &time, sizeof(time));
    // Buffers left from cycles this thread was too late for come first; the
    // last one is this cycle's, and the driver's position counts back from it.
    std::array<pw_buffer*, kMostBuffersPerCycle> buffers{};
    std::size_t count = 0;
    while (count < buffers.size()) {
      pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_.get());
      if (buffer == nullptr) break;
      buffers[count++] = buffer;
    }
    std::array<std::uint64_t, kMostBuffersPerCycle> starts{};
    if (count > 0) starts[count - 1] = time.ticks;
    for (std::size_t index = count - 1; index > 0 && index < count; --index)
      starts[index - 1] = starts[index] - FramesOf(*buffers[index - 1]);
    bool written = true;
    for (std::size_t index = 0; index < count; ++index) {
      const spa_data& block = buffers[index]->buffer->datas[0];
      CaptureRecord record{};
      record.magic = kMagic;
      record.frames = FramesOf(*buffers[index]);
      record.arrival_ns = arrival;
      record.cycle_ns = time.now;
      record.ticks = starts[index];
      record.rate = time.rate.num == 1 ? time.rate.denom : 0;
      written = written && WriteAll(&record, sizeof(record)) &&
                WriteAll(static_cast<const char*>(block.data) + block.chunk->offset,
                         record.frames * kBytesPerFrame);
      pw_stream_queue_buffer(self->stream_.get(), buffers[index]);
    }
    if (!written) self->Fail("the reader has gone");
  }

  static std::uint32_t FramesOf(const pw_buffer& buffer) {
    const spa_data& block = buffer.buffer->datas[0];
    if (block.data == nullptr || block.chunk->offset > block.maxsize) return 0;
    return std::min(block.chunk->size, block.maxsize - block.chunk->offset) / kBytesPerFrame;
  }

  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
    auto* self = static_cast<Capture*>(data);
    if (state == PW_STREAM_STATE_ERROR)
      self->Fail(std::string("the stream failed: ") + (error ? error : "no reason given"));
    if (state == PW_STREAM_STATE_UNCONNECTED) self->Fail("the stream was disconnected");
  }

  static void OnSignal(void* data, int) {
    pw_main_loop_quit(static_cast<Capture*>(data)->loop_.get());
  }

  // Called from either thread; the main loop's quit is safe from both.
  void Fail(std::string message) {
    bool expected = false;
    if (failing_.compare_exchange_strong(expected, true)) {
      failureMessage_ = std::move(message);
      failure_ = true;
    }
    pw_main_loop_quit(loop_.get());
  }

  static constexpr pw_stream_events kEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &Capture::OnStateChanged;
    events.process = &Capture::OnProcess;
    return events;
  }();

  MainLoop loop_;
  Stream stream_;
  // Touched on the data thread only.
  bool realTime_ = false;
  std::atomic<bool> failing_ = false;
  std::atomic<bool> failure_ = false;
  std::string failureMessage_;
};

std::uint32_t ParseFrames(const char* text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || value > kRate)
    throw std::invalid_argument(std::string("not a latency in frames: '") + text + "'");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench-capture TARGET LATENCY_FRAMES\n", stderr);
    return 2;
  }
  fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeBytes);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const std::uint32_t latency = ParseFrames(argv[2]);
    Library library;
    Capture capture(argv[1], latency);
    capture.Run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-capture: %s\n", error.what());
    return 1;
  }
  return 0;
}
