// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serve {

/// The lines the server writes, one JSON object each, ending in '\n'.
/// `id` is the request's "id" as compact JSON text (CommandError::Id,
/// PlayCommand::id); an empty one is left out of the event.
namespace event {

/// The output is open: commands are heard at once from now on.
std::string Ready();
/// The request's first frame is being heard. A `repetition` other than 0
/// (of a request that asked for repeats) goes out as "repetition", here and
/// in Ended and Stopped: the event is about that repetition of it.
std::string Started(std::string_view id, std::uint32_t repetition = 0);
/// The request's last frame has been heard; `frames` at 44,100 Hz played.
std::string Ended(std::string_view id, std::uint64_t frames, std::uint32_t repetition = 0);
/// The request was cut by stop or quit after `frames`, or dropped from the
/// queue (0).
std::string Stopped(std::string_view id, std::uint64_t frames, std::uint32_t repetition = 0);
/// The request was paused after `frames` heard (the fade included).
std::string Paused(std::string_view id, std::uint64_t frames);
/// The paused request goes on from its frame `frames`.
std::string Resumed(std::string_view id, std::uint64_t frames);
/// The answer to a position command of `id` (the command's): the frames
/// heard of what plays now, or null when nothing does.
std::string Position(std::string_view id, std::optional<std::uint64_t> frames);
/// A command that cannot be played. `status` as the one-shot exit status:
/// 2 for the command or its request, 1 for the file. `message` may hold
/// any bytes (a path's); what is not UTF-8 is replaced.
std::string Error(std::string_view id, int status, std::string_view message);
/// The output was lost (its server gone): `message` says how, as an error's
/// does. What played is reported stopped, what was queued stays queued.
std::string OutputLost(std::string_view message);
/// The output is open again after it was lost: what is queued plays on.
std::string OutputRestored();

}  // namespace event
}  // namespace serve
