// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/output/alsa/alsa_pcm.h"
#include "audio/output/interruption.h"

namespace audio::output {

/// Writes the frames of `samples` (interleaved stereo, so 2 samples a frame)
/// to `stream`, which must be non-blocking: each write is tried first, and
/// only a stream without room (-EAGAIN) is waited for, until all frames are
/// written or `interruption` (when given) is raised. (Some plugins signal
/// their descriptor only once frames flow: waiting before the first write
/// would wait for ever.) Recovers from an underrun (-EPIPE) by preparing the
/// stream again and from a suspend (-ESTRPIPE) by resuming it, and writes
/// each frame exactly once. Returns the frames written. Throws
/// OutputStalled when the stream makes no room for kClockStallTimeout (its
/// pointer, the device's clock, stands still), and
/// std::system_error "<snd_strerror>" when it fails otherwise or does not
/// recover.
std::size_t WriteFrames(PcmStream& stream, std::span<const std::int16_t> samples,
                        const Interruption* interruption = nullptr);

/// Returns once every frame written to `stream` has been heard, recovering
/// from a suspend. Throws std::system_error when the stream fails.
void DrainFrames(PcmStream& stream);

/// As DrainFrames, for a stream to a sound server: writes a buffer of
/// silence after the frames, waits until the stream's delay says the last
/// frame written before it has been heard, and drops the silence.
void PlayOutWithSilence(PcmStream& stream);

}  // namespace audio::output
