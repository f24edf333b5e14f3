// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <alsa/asoundlib.h>

namespace audio::output {

/// The buffer and period the device agreed to, in frames.
struct PcmGeometry {
  snd_pcm_uframes_t bufferFrames = 0;
  snd_pcm_uframes_t periodFrames = 0;
};

/// Buffer and period the audio library asks of a device, in microseconds. The
/// buffer is what lies between a write and its sound, so it bounds how late
/// a fade-out is heard; the period is how often the playback thread and the
/// sound server's client thread wake, which is most of the CPU time spent
/// (5 ms periods cost twice what 12 ms ones do).
inline constexpr unsigned kBufferMicroseconds = 36'000;
inline constexpr unsigned kPeriodMicroseconds = 12'000;
/// The buffer asked of PipeWire's plugin (pipewire-alsa): each cycle of
/// the server's graph takes a whole quantum from it, and a quantum may be up to 8,192 frames (186
/// ms; PipeWire's limit, or a quantum forced that large), with a period to spare for the refill. A
/// shorter buffer has the plugin pad every cycle with silence.
inline constexpr unsigned kServerBufferMicroseconds = 200'000;
/// The period asked of PipeWire's plugin. It hands its
/// stream buffers of one period: with 12-ms periods a graph forced to 4,096
/// frames got a buffer's worth only every other cycle, silence between.
inline constexpr unsigned kServerPeriodMicroseconds = 50'000;

/// Sets the hardware parameters of `pcm` to the audio library's output format
/// (interleaved S16_LE, 2 channels, exactly 44,100 Hz) with a buffer and
/// period as near kBufferMicroseconds and kPeriodMicroseconds (for
/// PipeWire's plugin kServerBufferMicroseconds and kServerPeriodMicroseconds)
/// as the device allows, and the software parameters so that playback starts once the
/// buffer is full and the writer wakes for each period. Returns the geometry agreed. Throws
/// std::system_error naming the parameter the device refused.
PcmGeometry SetUpPcm(snd_pcm_t* pcm);

/// Whether `pcm` is PipeWire's plugin (pipewire-alsa), an I/O plugin that
/// names itself so ("ALSA <-> PipeWire PCM I/O Plugin", as aplay -v shows).
/// PulseAudio's plugin keeps a device's short buffer: its server buffers on
/// its own, and a fade-out through it is heard within 50 ms.
bool IsPipeWirePlugin(snd_pcm_t* pcm);

}  // namespace audio::output
