#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/alsa_pcm.h"

namespace audio {

/// A flag that one thread raises and that a wait for the device in another
/// notices at once: an eventfd that stays readable once raised.
class Interruption {
 public:
  /// Throws std::system_error when the kernel refuses an eventfd.
  Interruption();
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  /// Thread-safe.
  void Raise() noexcept;
  bool Raised() const noexcept { return raised_; }
  int Descriptor() const noexcept { return descriptor_; }

 private:
  int descriptor_;
  std::atomic<bool> raised_{false};
};

/// Writes the frames of `samples` (interleaved stereo, so 2 samples a frame)
/// to `stream`, waiting while its buffer is full, until all are written or
/// `interruption` (when given) is raised. Recovers from an underrun (-EPIPE)
/// by preparing the stream again and from a suspend (-ESTRPIPE) by resuming
/// it, and writes each frame exactly once. Returns the frames written.
/// Throws std::system_error "<snd_strerror>" when the stream fails
/// otherwise or does not recover.
std::size_t WriteFrames(PcmStream& stream, std::span<const std::int16_t> samples,
                        const Interruption* interruption = nullptr);

/// Returns once every frame written to `stream` has been heard, recovering
/// from a suspend. Throws std::system_error when the stream fails.
void DrainFrames(PcmStream& stream);

}  // namespace audio
