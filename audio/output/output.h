// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/format/output_format.h"
#include "audio/output/interruption.h"

namespace audio::output {

/// Who plays what, as sound servers show it in their mixers.
struct StreamIdentity {
  /// The application's name: "VeskarAudioPlayer".
  std::string application;
  /// What is played: the file's name.
  std::string media;
  /// The media role ("Music", "Production", ...), as PulseAudio and
  /// PipeWire name roles.
  std::string role;
};

/// One open playback stream of frames in the output format
/// (audio/format/output_format.h), written by one thread.
///
/// Write may also be called again after Drain (a later segment); Drain,
/// TakeBack and Drop come from the writing thread too.
///
/// Frames are counted from the first frame ever written to the stream.
/// Failures are std::system_error (or std::runtime_error) exceptions whose
/// message says what went wrong, without the output's name (the caller adds
/// it). A device is lost only when its server says so (a stream that
/// failed, a connection closed) or when its clock stops: an output whose
/// server does not answer within a second, or whose clock (the frames it
/// has played) has not moved for kClockStallTimeout while it holds frames
/// not yet heard, or that does not finish a drain within a bound of its
/// own, throws OutputStalled. A full buffer is no stall, however long the
/// server takes to ask for more (a sink that renders seconds ahead). After
/// OutputStalled the caller makes no further call except the destructor,
/// which must then return without waiting for the server.
class Output {
 public:
  virtual ~Output() = default;

  /// The value of --device that names this output ("pipewire:out",
  /// "pulse", "alsa:default"), for messages.
  virtual const std::string& Name() const = 0;

  /// Frames the output holds ahead of what is heard once it is full: what
  /// lies between a write and its sound.
  virtual std::size_t BufferFrames() const = 0;
  /// Frames a writer best hands over at a time (a period, a server's
  /// request size); Write takes any number.
  virtual std::size_t BlockFrames() const = 0;

  /// Writes the frames of `samples` (2 samples a frame), waiting while the
  /// output is full, until all are written or `interruption` (when given) is
  /// raised; without one (the fade-out written after an interruption) it
  /// waits until all are written. Returns the frames written. Playing starts
  /// by itself, at the latest once the buffer is full or Drain is called.
  virtual std::size_t Write(std::span<const std::int16_t> samples,
                            const Interruption* interruption) = 0;

  /// Returns true once every frame written has been heard; false as soon as
  /// `interruption` is raised (when given), with the frames still playing.
  virtual bool Drain(const Interruption* interruption) = 0;

  /// Frames written since the output was opened (what Write returned, less
  /// what TakeBack took back).
  virtual std::uint64_t FramesWritten() const = 0;

  /// Frames heard so far, counted as FramesWritten counts them: the frames
  /// written less those the output reports still ahead of the listener (its
  /// latency), at most FramesWritten. From the writing thread; it may ask
  /// the server (a round trip of about a millisecond) and throws as Write
  /// does when the output is lost.
  virtual std::uint64_t FramesHeard() = 0;

  /// Takes back what was written and is not yet heard, as far as the output
  /// can. Returns the number of frames (counted from the first written)
  /// that will still be heard; frames written from now on follow them. An
  /// output that cannot take frames back returns the frames written so far.
  virtual std::uint64_t TakeBack() = 0;

  /// Stops at once, discarding what is buffered.
  virtual void Drop() noexcept = 0;

  /// After a drain: lets the server stop asking for frames until the next
  /// Write, which resumes the stream. Costs nothing while paused, but the
  /// server may then suspend the device, and resuming takes a cycle or two
  /// of the server. Outputs that have nothing to pause ignore it.
  virtual void Pause() {}

  /// Names what is played (the file's name) in the server's mixers, from
  /// now on; outputs that cannot show it ignore it.
  virtual void SetMediaName(const std::string& name) = 0;
};

/// One value that --device accepts, as --list-devices prints it.
struct DeviceEntry {
  /// "pipewire:NODE", "pulse:SINK", "alsa:PCM".
  std::string value;
  /// What the server or ALSA calls it ("Built-in Audio Analog Stereo").
  std::string description;
};

/// No server of the backend's kind answers (no socket, connection
/// refused): the automatic choice goes on with the next backend.
class ServerAbsent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// How long a server's clock may stand still, while frames wait to be
/// heard, before the output takes the device for lost.
inline constexpr std::chrono::seconds kClockStallTimeout{2};

/// The server does not answer, its clock has stopped, or a drain did not
/// finish for far longer than it should: the server or device hangs.
class OutputStalled : public std::runtime_error {
 public:
  OutputStalled() : std::runtime_error("it stopped playing") {}
};

}  // namespace audio::output
