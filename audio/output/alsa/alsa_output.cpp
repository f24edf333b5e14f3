// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/alsa/alsa_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "audio/output/alsa/alsa_error.h"
#include "audio/output/alsa/alsa_functions.h"
#include "audio/output/alsa/alsa_write.h"

namespace audio::output {
namespace {

struct HintsFree {
  void operator()(void** hints) const noexcept { Alsa().device_name_free_hint(hints); }
};
using Hints = std::unique_ptr<void*, HintsFree>;

struct TextFree {
  void operator()(char* text) const noexcept { std::free(text); }
};
using HintText = std::unique_ptr<char, TextFree>;

std::string HintValue(const void* hint, const char* id) {
  const HintText text(Alsa().device_name_get_hint(hint, id));
  return text ? std::string(text.get()) : std::string();
}

// ALSA describes a PCM in up to two lines ("HDA Intel PCH, ALC892 Analog\n
// Front speakers"); one line each is what a listing wants.
std::string OneLine(std::string text) {
  for (char& character : text) {
    if (character == '\n') character = ' ';
  }
  return text;
}

}  // namespace

AlsaOutput::AlsaOutput(std::shared_ptr<PcmStream> stream)
    : stream_(std::move(stream)), name_("alsa:" + stream_->Name()) {}

std::size_t AlsaOutput::Write(std::span<const std::int16_t> samples,
                              const Interruption* interruption) {
  if (!prepared_) {
    CheckAlsa(stream_->Prepare(), "cannot prepare it");
    prepared_ = true;
  }
  const std::size_t written = WriteFrames(*stream_, samples, interruption);
  framesWritten_ += written;
  return written;
}

bool AlsaOutput::Drain(const Interruption* interruption) {
  if (interruption != nullptr && interruption->Raised()) return false;
  if (stream_->ToServer()) {
    PlayOutWithSilence(*stream_);
  } else {
    DrainFrames(*stream_);
  }
  // A drained or dropped stream starts again only when prepared.
  prepared_ = false;
  return true;
}

// Plugins may not know the delay at every moment (the pulse plugin answers
// -EIO while its stream starts): then at most the buffer is taken to be
// ahead. A write fails for real when the device is gone.
std::uint64_t AlsaOutput::FramesHeard() {
  if (!prepared_) return framesWritten_;
  snd_pcm_sframes_t delay = 0;
  const int result = stream_->Delay(delay);
  if (result == -EPIPE) return framesWritten_;
  if (result < 0) delay = static_cast<snd_pcm_sframes_t>(stream_->BufferFrames());
  const auto unheard = static_cast<std::uint64_t>(std::max<snd_pcm_sframes_t>(delay, 0));
  return framesWritten_ - std::min(unheard, framesWritten_);
}

void AlsaOutput::Drop() noexcept { stream_->Drop(); }

std::unique_ptr<Output> OpenAlsaOutput(const std::string& pcm) {
  return std::make_unique<AlsaOutput>(std::make_shared<AlsaPcm>(pcm));
}

std::vector<DeviceEntry> ListAlsaDevices() {
  void** found = nullptr;
  CheckAlsa(Alsa().device_name_hint(-1, "pcm", &found), "cannot list the PCMs");
  const Hints hints(found);
  std::vector<DeviceEntry> devices;
  for (void** hint = hints.get(); *hint != nullptr; ++hint) {
    const std::string direction = HintValue(*hint, "IOID");
    if (!direction.empty() && direction != "Output") continue;
    const std::string name = HintValue(*hint, "NAME");
    if (name.empty() || name == "null") continue;
    devices.push_back({"alsa:" + name, OneLine(HintValue(*hint, "DESC"))});
  }
  return devices;
}

}  // namespace audio::output
