// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/alsa/alsa_setup.h"

#include <memory>
#include <string_view>
#include <system_error>

#include "audio/format/output_format.h"
#include "audio/output/alsa/alsa_error.h"
#include "audio/output/alsa/alsa_functions.h"

namespace audio::output {
namespace {

// Deleter for the unique_ptr, so a parameter block is freed however a setup step leaves, including
// by a throw.
struct HardwareParametersFree {
  void operator()(snd_pcm_hw_params_t* parameters) const noexcept {
    Alsa().pcm_hw_params_free(parameters);
  }
};
using HardwareParameters = std::unique_ptr<snd_pcm_hw_params_t, HardwareParametersFree>;

struct SoftwareParametersFree {
  void operator()(snd_pcm_sw_params_t* parameters) const noexcept {
    Alsa().pcm_sw_params_free(parameters);
  }
};
using SoftwareParameters = std::unique_ptr<snd_pcm_sw_params_t, SoftwareParametersFree>;

// CheckAlsa throws on a failed allocation before anything is wrapped, so the pointer returned is
// never null.
HardwareParameters AllocateHardwareParameters() {
  snd_pcm_hw_params_t* parameters = nullptr;
  CheckAlsa(Alsa().pcm_hw_params_malloc(&parameters), "cannot allocate hardware parameters");
  return HardwareParameters(parameters);
}

SoftwareParameters AllocateSoftwareParameters() {
  snd_pcm_sw_params_t* parameters = nullptr;
  CheckAlsa(Alsa().pcm_sw_params_malloc(&parameters), "cannot allocate software parameters");
  return SoftwareParameters(parameters);
}

// pcm_hw_params_any fills the block with every configuration the device offers, so it must come
// first; each later call narrows that space.
void SetFormat(snd_pcm_t* pcm, snd_pcm_hw_params_t* parameters) {
  CheckAlsa(Alsa().pcm_hw_params_any(pcm, parameters), "the device offers no configuration");
  CheckAlsa(Alsa().pcm_hw_params_set_access(pcm, parameters, SND_PCM_ACCESS_RW_INTERLEAVED),
            "the device refuses interleaved writes");
  CheckAlsa(Alsa().pcm_hw_params_set_format(pcm, parameters, SND_PCM_FORMAT_S16_LE),
            "the device refuses signed 16-bit little-endian samples");
  CheckAlsa(Alsa().pcm_hw_params_set_channels(pcm, parameters, kOutputChannels),
            "the device refuses 2 channels");
}

// The device's own rate first, so that ALSA does not resample behind our
// back; its resampler only when the device cannot do 44,100 Hz.
bool TrySetRate(snd_pcm_t* pcm, snd_pcm_hw_params_t* parameters, unsigned resample) {
  // The resample flag goes first because it decides which rates remain on offer; both calls must
  // succeed for the try to count.
  return Alsa().pcm_hw_params_set_rate_resample(pcm, parameters, resample) >= 0 &&
         Alsa().pcm_hw_params_set_rate(pcm, parameters, kOutputRate, 0) >= 0;
}

void SetRate(snd_pcm_t* pcm, snd_pcm_hw_params_t* parameters) {
  // A PCM that cannot run at 44,100 Hz itself gets a second try with ALSA's resampler allowed;
  // failing both throws -EINVAL.
  if (TrySetRate(pcm, parameters, 0)) return;
  if (TrySetRate(pcm, parameters, 1)) return;
  CheckAlsa(-EINVAL, "the device refuses 44100 Hz");
}

// A device (and PulseAudio's plugin) keeps the short buffer, so that a
// fade-out is heard soon; PipeWire's plugin needs one longer than the
// graph's quantum, whose own latency is at least that long.
unsigned BufferMicroseconds(snd_pcm_t* pcm) {
  // At 44,100 Hz the buffer is about 1,588 frames, or 8,820 for the plugin; the period about 529,
  // or 2,205.
  return IsPipeWirePlugin(pcm) ? kServerBufferMicroseconds : kBufferMicroseconds;
}

unsigned PeriodMicroseconds(snd_pcm_t* pcm) {
  return IsPipeWirePlugin(pcm) ? kServerPeriodMicroseconds : kPeriodMicroseconds;
}

bool TrySetBufferAndPeriod(snd_pcm_t* pcm, snd_pcm_hw_params_t* parameters) {
  unsigned buffer = BufferMicroseconds(pcm);
  unsigned period = PeriodMicroseconds(pcm);
  // The _near calls move the requested values to what the device allows; ReadGeometry later reads
  // the final sizes instead.
  return Alsa().pcm_hw_params_set_buffer_time_near(pcm, parameters, &buffer, nullptr) >= 0 &&
         Alsa().pcm_hw_params_set_period_time_near(pcm, parameters, &period, nullptr) >= 0;
}

bool TrySetBuffer(snd_pcm_t* pcm, snd_pcm_hw_params_t* parameters) {
  unsigned buffer = BufferMicroseconds(pcm);
  return Alsa().pcm_hw_params_set_buffer_time_near(pcm, parameters, &buffer, nullptr) >= 0;
}

// Without an explicit buffer some plugins (PipeWire's) choose seconds, which
// would delay the start and the fade-out; a device that takes neither keeps
// its own choice.
void SetBufferAndPeriod(snd_pcm_t* pcm, snd_pcm_hw_params_t* parameters) {
  // A try that fails halfway, buffer taken and period refused, leaves the block narrowed, so this
  // copy is restored before each next step.
  const HardwareParameters saved = AllocateHardwareParameters();
  Alsa().pcm_hw_params_copy(saved.get(), parameters);
  if (TrySetBufferAndPeriod(pcm, parameters)) return;
  Alsa().pcm_hw_params_copy(parameters, saved.get());
  if (TrySetBuffer(pcm, parameters)) return;
  Alsa().pcm_hw_params_copy(parameters, saved.get());
}

// A nonzero direction means the true rate lies just off the integer reported, so it is refused
// like any other rate.
void CheckRateIsExact(const snd_pcm_hw_params_t* parameters) {
  unsigned rate = 0;
  int direction = 0;
  CheckAlsa(Alsa().pcm_hw_params_get_rate(parameters, &rate, &direction),
            "cannot read the rate back");
  if (rate != kOutputRate || direction != 0) CheckAlsa(-EINVAL, "the device refuses 44100 Hz");
}

// Only the sizes in frames are kept; the period's direction is read and dropped.
PcmGeometry ReadGeometry(const snd_pcm_hw_params_t* parameters) {
  PcmGeometry geometry;
  int direction = 0;
  CheckAlsa(Alsa().pcm_hw_params_get_buffer_size(parameters, &geometry.bufferFrames),
            "cannot read the buffer size back");
  CheckAlsa(Alsa().pcm_hw_params_get_period_size(parameters, &geometry.periodFrames, &direction),
            "cannot read the period size back");
  return geometry;
}

// Format before rate, and rate before buffer times, which convert to frames at that rate; rate and
// sizes are read only after pcm_hw_params installs them.
PcmGeometry SetHardwareParameters(snd_pcm_t* pcm) {
  const HardwareParameters parameters = AllocateHardwareParameters();
  SetFormat(pcm, parameters.get());
  SetRate(pcm, parameters.get());
  SetBufferAndPeriod(pcm, parameters.get());
  CheckAlsa(Alsa().pcm_hw_params(pcm, parameters.get()), "the device refuses the configuration");
  CheckRateIsExact(parameters.get());
  return ReadGeometry(parameters.get());
}

void SetSoftwareParameters(snd_pcm_t* pcm, const PcmGeometry& geometry) {
  const SoftwareParameters parameters = AllocateSoftwareParameters();
  // Starts from the installed configuration, so it must follow the hardware setup.
  CheckAlsa(Alsa().pcm_sw_params_current(pcm, parameters.get()),
            "cannot read the software parameters");
  // Starting with a full buffer costs nothing (the first buffer decodes in
  // about a millisecond) and leaves the most room for a late wake-up.
  CheckAlsa(Alsa().pcm_sw_params_set_start_threshold(pcm, parameters.get(), geometry.bufferFrames),
            "the device refuses the start threshold");
  // A wait then reports room only once a whole period is free, the size the writer is best given.
  CheckAlsa(Alsa().pcm_sw_params_set_avail_min(pcm, parameters.get(), geometry.periodFrames),
            "the device refuses the wake-up size");
  CheckAlsa(Alsa().pcm_sw_params(pcm, parameters.get()),
            "the device refuses the software parameters");
}

}  // namespace

struct OutputClose {
  void operator()(snd_output_t* output) const noexcept { Alsa().output_close(output); }
};
using TextOutput = std::unique_ptr<snd_output_t, OutputClose>;

// An I/O plugin's dump begins with the name it gives itself.
bool IsPipeWirePlugin(snd_pcm_t* pcm) {
  // Only I/O plugins are dumped; any other PCM type is answered at once.
  if (Alsa().pcm_type(pcm) != SND_PCM_TYPE_IOPLUG) return false;
  snd_output_t* opened = nullptr;
  // A failure to open the buffer or to dump is taken as not PipeWire, so the short buffer is
  // asked.
  if (Alsa().output_buffer_open(&opened) < 0) return false;
  const TextOutput output(opened);
  if (Alsa().pcm_dump(pcm, output.get()) < 0) return false;
  char* text = nullptr;
  const std::size_t length = Alsa().output_buffer_string(output.get(), &text);
  // text points into the buffer that output owns and closes on return; a null text gives an empty
  // view.
  const std::string_view dump(text, text != nullptr ? length : 0);
  // Without a newline find gives npos and substr keeps the whole dump.
  return dump.substr(0, dump.find('\n')).find("PipeWire") != std::string_view::npos;
}

PcmGeometry SetUpPcm(snd_pcm_t* pcm) {
  // Hardware first, since the software thresholds are counted in the frames it agreed.
  const PcmGeometry geometry = SetHardwareParameters(pcm);
  SetSoftwareParameters(pcm, geometry);
  return geometry;
}

}  // namespace audio::output
