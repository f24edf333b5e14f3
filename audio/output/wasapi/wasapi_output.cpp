// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/wasapi/wasapi_output.h"

#include <initguid.h>
// After initguid.h, so that the property keys are defined here.
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "audio/output/wasapi/com_pointer.h"
#include "windows/handle.h"
#include "windows/trace.h"
#include "windows/wtf8.h"

namespace audio::output {
namespace {

using wasapi::Check;
using wasapi::ComPointer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytesPerFrame = kBytesPerOutputFrame;
// 100-ns units, as WASAPI gives durations. Wine sizes its PulseAudio stream
// by it: at 60 or 100 ms one run in three had gaps of tens of milliseconds.
constexpr REFERENCE_TIME kBufferDuration = 2'000'000;
// No frame taken, or the clock not moving, for this long: the device hangs.
constexpr auto kStallLimit = std::chrono::seconds(1);
// The longest wait between two looks at the clock while draining, in
// milliseconds: the clock has no event of its own, and the process ends
// this much late at most.
constexpr DWORD kDrainPoll = 1;
// The longest wait for room while writing, in milliseconds: the engine's
// event normally comes a period apart.
constexpr DWORD kWritePoll = 100;

WAVEFORMATEX OutputWaveFormat() {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = kOutputChannels;
  format.nSamplesPerSec = kOutputRate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<WORD>(kBytesPerFrame);
  format.nAvgBytesPerSec = kOutputRate * static_cast<DWORD>(kBytesPerFrame);
  return format;
}

/// COM for the process: the multithreaded apartment, entered once and
/// never left, so that the writer's thread may call the stream too.
void EnterApartment() {
  static const HRESULT result = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(result) && result != RPC_E_CHANGED_MODE) Check(result, "cannot start COM");
}

ComPointer<IMMDeviceEnumerator> DeviceEnumerator() {
  EnterApartment();
  ComPointer<IMMDeviceEnumerator> enumerator;
  Check(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                           __uuidof(IMMDeviceEnumerator), enumerator.OutVoid()),
        "cannot list the audio outputs");
  return enumerator;
}

ComPointer<IMMDevice> Endpoint(const std::string& id) {
  auto enumerator = DeviceEnumerator();
  ComPointer<IMMDevice> device;
  if (id.empty()) {
    const HRESULT result = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.Out());
    if (result == E_NOTFOUND) throw std::runtime_error("no audio output");
    Check(result, "cannot find the default audio output");
    return device;
  }
  const HRESULT result = enumerator->GetDevice(windows::WideOfWtf8(id).c_str(), device.Out());
  DWORD state = 0;
  if (FAILED(result) || FAILED(device->GetState(&state)) || state != DEVICE_STATE_ACTIVE) {
    throw std::runtime_error("no audio output is called '" + id + "'");
  }
  return device;
}

std::string EndpointId(IMMDevice& device) {
  LPWSTR id = nullptr;
  Check(device.GetId(&id), "cannot ask an audio output for its ID");
  std::string text = windows::Wtf8OfWide(id);
  ::CoTaskMemFree(id);
  return text;
}

std::string FriendlyName(IMMDevice& device) {
  ComPointer<IPropertyStore> properties;
  if (FAILED(device.OpenPropertyStore(STGM_READ, properties.Out()))) return {};
  PROPVARIANT name;
  PropVariantInit(&name);
  std::string text;
  if (SUCCEEDED(properties->GetValue(PKEY_Device_FriendlyName, &name)) && name.vt == VT_LPWSTR)
    text = windows::Wtf8OfWide(name.pwszVal);
  PropVariantClear(&name);
  return text;
}

class WasapiOutput final : public Output {
 public:
  WasapiOutput(ComPointer<IMMDevice> device, std::string name) : name_(std::move(name)) {
    Check(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.OutVoid()),
          "cannot activate the audio output");
    const WAVEFORMATEX format = OutputWaveFormat();
    // The engine converts the output format to the device's mix format.
    const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                        AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    Check(
        client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, &format, nullptr),
        "cannot open a stream of 44,100 Hz, 2 channels, 16 bits");
    if (!ready_.Valid()) Check(HRESULT_FROM_WIN32(::GetLastError()), "cannot create an event");
    Check(client_->SetEventHandle(ready_.Get()), "cannot set the stream's event");
    UINT32 frames = 0;
    Check(client_->GetBufferSize(&frames), "cannot ask the stream's buffer size");
    bufferFrames_ = frames;
    REFERENCE_TIME period = 0;
    Check(client_->GetDevicePeriod(&period, nullptr), "cannot ask the device period");
    blockFrames_ =
        std::max<std::size_t>(1, static_cast<std::size_t>(period) * kOutputRate / 10'000'000);
    Check(client_->GetService(__uuidof(IAudioRenderClient), render_.OutVoid()),
          "cannot write to the stream");
    Check(client_->GetService(__uuidof(IAudioClock), clock_.OutVoid()),
          "cannot read the stream's clock");
    Check(clock_->GetFrequency(&clockFrequency_), "cannot read the stream's clock");
    REFERENCE_TIME latency = 0;
    Check(client_->GetStreamLatency(&latency), "cannot ask the stream's latency");
    latencyFrames_ = static_cast<std::uint64_t>(latency) * kOutputRate / 10'000'000;
  }

  ~WasapiOutput() override {
    if (started_ && !stalled_) client_->Stop();
    windows::Trace("stream-stopped");
    // Here rather than as the members go, for the trace: wine's release
    // waits for its stream's thread, which looks a period (10 ms) apart.
    clock_ = {};
    render_ = {};
    client_ = {};
    windows::Trace("stream-released");
  }

  const std::string& Name() const override { return name_; }
  std::size_t BufferFrames() const override { return bufferFrames_; }
  std::size_t BlockFrames() const override { return blockFrames_; }

  std::size_t Write(std::span<const std::int16_t> samples,
                    const Interruption* interruption) override {
    const std::size_t frames = samples.size() / kOutputChannels;
    std::size_t done = 0;
    // Silence written while draining is now followed by sound: it is part
    // of the stream's time, but no frame of the caller's.
    silenceBeforeSound_ += tailSilence_;
    tailSilence_ = 0;
    auto lastProgress = Clock::now();
    while (done < frames) {
      if (interruption != nullptr && interruption->Raised()) {
        windows::Trace("write-interrupted");
        break;
      }
      const std::size_t free = FreeFrames();
      if (started_) lowestQueued_ = std::min(lowestQueued_, bufferFrames_ - free);
      if (free == 0) {
        if (!started_) Start();
        if (Clock::now() - lastProgress > kStallLimit) Stall();
        WaitForRoom(interruption, kWritePoll);
        continue;
      }
      const std::size_t count = std::min(free, frames - done);
      Put(samples.data() + done * kOutputChannels, count);
      done += count;
      written_ += count;
      lastProgress = Clock::now();
    }
    return done;
  }

  bool Drain(const Interruption* interruption) override {
    TraceLowestQueued();
    if (!started_) {
      // What follows the last frames is silence, not a stream run dry.
      PadWithSilence();
      Start();
    }
    auto lastHeard = FramesHeard();
    auto lastProgress = Clock::now();
    for (;;) {
      const std::uint64_t heard = FramesHeard();
      if (heard >= written_) {
        windows::Trace("last-frame-heard");
        return true;
      }
      if (interruption != nullptr && interruption->Raised()) return false;
      if (heard != lastHeard) {
        lastHeard = heard;
        lastProgress = Clock::now();
      } else if (Clock::now() - lastProgress > kStallLimit) {
        Stall();
      }
      // The last frames must not be the last in the buffer: a stream that
      // runs dry may drop what it still holds (wine's does).
      PadWithSilence();
      WaitForRoom(interruption, kDrainPoll);
    }
  }

  std::uint64_t FramesWritten() const override { return written_; }

  std::uint64_t FramesHeard() override {
    if (!started_) return heardBefore_;
    UINT64 position = 0;
    const HRESULT result = clock_->GetPosition(&position, nullptr);
    if (FAILED(result)) {
      stalled_ = true;
      Check(result, "cannot read the stream's clock");
    }
    // Whole seconds and the rest apart, so that nothing overflows.
    const std::uint64_t played = position / clockFrequency_ * kOutputRate +
                                 position % clockFrequency_ * kOutputRate / clockFrequency_;
    // The clock tells what the engine took, which on some (wine's over
    // PulseAudio) is still the stream's latency ahead of the listener.
    const std::uint64_t ahead = silenceBeforeSound_ + latencyFrames_;
    if (played <= ahead) return heardBefore_;
    if (restarted_) {
      restarted_ = false;
      windows::Trace("first-frame-heard");
    }
    return std::min<std::uint64_t>(written_, heardBefore_ + played - ahead);
  }

  // The frames in the buffer cannot be changed, but the stream can be
  // stopped and emptied (the engine's and, under wine, PulseAudio's share
  // too), so that what follows is heard a stream's start later instead of
  // a buffer later.
  std::uint64_t TakeBack() override {
    windows::Trace("take-back");
    const std::uint64_t heard = FramesHeard();
    if (heard == written_) return written_;
    if (started_ && FAILED(client_->Stop())) return written_;
    started_ = false;
    if (FAILED(client_->Reset())) return written_;
    windows::Trace("stream-reset");
    // Reset starts the clock again from 0 at the next Start.
    heardBefore_ = written_ = heard;
    silenceBeforeSound_ = tailSilence_ = 0;
    return heard;
  }

  void Drop() noexcept override {
    if (!started_) return;
    client_->Stop();
    client_->Reset();
    started_ = false;
  }

  void SetMediaName(const std::string&) override {}

 private:
  void Start() {
    Check(client_->Start(), "cannot start the stream");
    windows::Trace("stream-start");
    started_ = true;
    restarted_ = true;
  }

  // How low the frames queued in the stream fell while writing, since the
  // last drain: whether the writer kept up.
  void TraceLowestQueued() {
#ifdef VESKAR_TRACE
    char moment[48];
    std::snprintf(moment, sizeof moment, "lowest-queued-ms:%zu",
                  std::min(lowestQueued_, bufferFrames_) * 1000 / kOutputRate);
    windows::Trace(moment);
#endif
    lowestQueued_ = bufferFrames_;
  }

  [[noreturn]] void Stall() {
    stalled_ = true;
    throw OutputStalled();
  }

  std::size_t FreeFrames() {
    UINT32 padding = 0;
    const HRESULT result = client_->GetCurrentPadding(&padding);
    if (FAILED(result)) {
      stalled_ = true;  // the device is gone: nothing to wait for
      Check(result, "the device is gone");
    }
    return bufferFrames_ - std::min<std::size_t>(padding, bufferFrames_);
  }

  void Put(const std::int16_t* samples, std::size_t frames) {
    BYTE* buffer = nullptr;
    Check(render_->GetBuffer(static_cast<UINT32>(frames), &buffer), "cannot write to the stream");
    std::memcpy(buffer, samples, frames * kBytesPerFrame);
    Check(render_->ReleaseBuffer(static_cast<UINT32>(frames), 0), "cannot write to the stream");
  }

  // Keeps about one period of silence queued behind the last frame.
  void PadWithSilence() {
    const std::size_t free = FreeFrames();
    const std::size_t queued = bufferFrames_ - free;
    if (queued >= 2 * blockFrames_ || free == 0) return;
    const std::size_t frames = std::min(free, 2 * blockFrames_ - queued);
    BYTE* buffer = nullptr;
    Check(render_->GetBuffer(static_cast<UINT32>(frames), &buffer), "cannot write to the stream");
    Check(render_->ReleaseBuffer(static_cast<UINT32>(frames), AUDCLNT_BUFFERFLAGS_SILENT),
          "cannot write to the stream");
    tailSilence_ += frames;
  }

  // Until the engine asks for frames, the interruption is raised or
  // `milliseconds` have passed.
  void WaitForRoom(const Interruption* interruption, DWORD milliseconds) {
    HANDLE handles[2] = {ready_.Get(), nullptr};
    DWORD count = 1;
    if (interruption != nullptr) handles[count++] = static_cast<HANDLE>(interruption->Handle());
    ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
  }

  std::string name_;
  ComPointer<IAudioClient> client_;
  ComPointer<IAudioRenderClient> render_;
  ComPointer<IAudioClock> clock_;
  windows::Handle ready_{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  UINT64 clockFrequency_ = 1;
  std::size_t bufferFrames_ = 0;
  std::size_t blockFrames_ = 0;
  std::uint64_t latencyFrames_ = 0;
  std::uint64_t written_ = 0;
  // Frames heard before the stream was last reset, where its clock restarts.
  std::uint64_t heardBefore_ = 0;
  // Silence written to keep the stream running while draining: that which
  // later sound follows, and that which is still the stream's end.
  std::uint64_t silenceBeforeSound_ = 0;
  std::uint64_t tailSilence_ = 0;
  std::size_t lowestQueued_ = SIZE_MAX;
  bool started_ = false;
  bool stalled_ = false;
  // Started, and no frame heard since: the trace's first frame heard.
  bool restarted_ = false;
};

}  // namespace

std::unique_ptr<Output> OpenWasapiOutput(const std::string& endpoint, const StreamIdentity&) {
  auto device = Endpoint(endpoint);
  return std::make_unique<WasapiOutput>(std::move(device),
                                        endpoint.empty() ? "wasapi" : "wasapi:" + endpoint);
}

std::vector<DeviceEntry> ListWasapiDevices() {
  auto enumerator = DeviceEnumerator();
  ComPointer<IMMDeviceCollection> collection;
  Check(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.Out()),
        "cannot list the audio outputs");
  UINT count = 0;
  Check(collection->GetCount(&count), "cannot list the audio outputs");
  std::vector<DeviceEntry> devices;
  for (UINT index = 0; index < count; ++index) {
    ComPointer<IMMDevice> device;
    if (FAILED(collection->Item(index, device.Out()))) continue;
    devices.push_back({"wasapi:" + EndpointId(*device.Get()), FriendlyName(*device.Get())});
  }
  return devices;
}

}  // namespace audio::output
