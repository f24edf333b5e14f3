// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <alsa/asoundlib.h>

namespace audio::output {

/// The buffer and period the device agreed to, in frames.
struct PcmGeometry {
  snd_pcm_uframes_t bufferFrames = 0;
  snd_pcm_uframes_t periodFrames = 0;
};

/// Buffer and period the library asks of a device, in microseconds. The
/// buffer is what lies between a write and its sound, so it bounds how late
/// a fade-out is heard; the period is how often the playback thread and the
/// sound server's client thread wake, which is most of the CPU time spent
/// (5 ms periods cost twice what 12 ms ones do).
inline constexpr unsigned kBufferMicroseconds = 36'000;
inline constexpr unsigned kPeriodMicroseconds = 12'000;
/// The buffer asked of a sound server's plugin (an I/O plugin: PipeWire's,
/// PulseAudio's): each cycle of the server's graph takes a whole quantum
/// from it, and a quantum may be up to 8,192 frames (186 ms; PipeWire's
/// limit, or a quantum forced that large), with a period to spare for the
/// refill. A shorter buffer has the plugin pad every cycle with silence.
inline constexpr unsigned kServerBufferMicroseconds = 200'000;
inline constexpr unsigned kServerPeriodMicroseconds = 50'000;

/// Sets the hardware parameters of `pcm` to the library's output format
/// (interleaved S16_LE, 2 channels, exactly 44,100 Hz) with a buffer and
/// period as near kBufferMicroseconds (kServerBufferMicroseconds for a
/// sound server's plugin) and kPeriodMicroseconds as the device
/// allows, and the software parameters so that playback starts once the
/// buffer is full and the writer wakes for each period. Returns the geometry agreed. Throws
/// std::system_error naming the parameter the device refused.
PcmGeometry SetUpPcm(snd_pcm_t* pcm);

/// Whether `pcm` is a sound server's plugin (an I/O plugin: PipeWire's,
/// PulseAudio's) rather than a device.
bool IsServerPlugin(snd_pcm_t* pcm);

}  // namespace audio::output
