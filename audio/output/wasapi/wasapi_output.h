// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output/output.h"

namespace audio::output {

/// A WASAPI shared-mode stream, event-driven, to the render endpoint whose
/// ID is `endpoint` (empty: the system's default output for the console
/// role), in the output format; the audio engine converts it to the
/// device's mix format where they differ.
///
/// The buffer holds about 200 ms (BufferFrames), refilled a device period
/// at a time (BlockFrames, 10 ms on most devices). FramesHeard is the
/// endpoint's clock less the stream's latency; Drain returns once that has
/// passed the last frame written, looking every millisecond, and keeps the
/// stream fed with silence until then, so that the end is never cut off by
/// an underrun. TakeBack cannot change the frames in the buffer but stops and empties the stream
/// (Stop, Reset), keeping the frames heard: what is written next (the fade
/// after a signal) is heard a stream's start later, not a buffer later.
///
/// Throws std::runtime_error "no audio output is called 'ID'" for an
/// endpoint that does not exist or is not active, "no audio output" when
/// the system has none, and std::system_error (the system's text) when the
/// stream cannot be opened otherwise.
std::unique_ptr<Output> OpenWasapiOutput(const std::string& endpoint,
                                         const StreamIdentity& identity);

/// The active render endpoints ("wasapi:ID", with their names).
std::vector<DeviceEntry> ListWasapiDevices();

}  // namespace audio::output
