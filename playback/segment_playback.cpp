#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/veskar_mp3_player.h"
#include "request/round.h"

namespace {

constexpr std::uint32_t kMaxPlaybacks = 3;
constexpr double kTicksPerSecond = 10'000'000.0;
constexpr double kMillisecondsPerSecond = 1'000.0;

// A play time past the timer's 32-bit range (49 days) cannot be timed; the
// channel's own end ends it instead, so the longest interval will do.
std::uint32_t TimerInterval(std::int64_t milliseconds) noexcept {
  constexpr std::int64_t kLongest = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(milliseconds, 0, kLongest));
}

}  // namespace

void TVeskarMP3Player::play() {
  using namespace playback;
  sams = library.SampleLoad(false, dateiname, 0, 0, kMaxPlaybacks,
                            kSampleUnicode | kSampleOverrideLongest);
  channel = library.SampleGetChannel(sams, false);

  const double seconds = static_cast<double>(start) / kTicksPerSecond;
  const std::uint64_t position = library.ChannelSecondsToBytes(channel, seconds);
  library.ChannelSetPosition(channel, position, kPositionByte);

  if (dauer == 0) {
    // The rest of the file from the start position; the channel ends at the
    // file's end by itself.
    const std::uint64_t length = library.ChannelGetLength(sams, kPositionByte);
    dauer = request::Round(
        library.ChannelBytesToSeconds(sams, length - position) *
        kMillisecondsPerSecond);
  } else {
    // The channel itself stops after the segment's last frame: a wall-clock
    // timer cannot cut the sound exactly, the output's buffers being tens of
    // milliseconds deep.
    const double playSeconds =
        static_cast<double>(dauer) / kMillisecondsPerSecond;
    std::uint64_t end = 0;
    // An end past the last byte position is past the end of the file.
    if (__builtin_add_overflow(position, library.ChannelSecondsToBytes(channel, playSeconds), &end)) {
      end = std::numeric_limits<std::uint64_t>::max();
    }
    library.ChannelSetEnd(channel, end);
  }
  // When the file ends before the play time does, its end must not wait
  // for the timer.
  library.ChannelOnEnd(channel, [this] {
    Application.Post([this] { SoundEnded(); });
  });

  Timer1.SetOnTimer([this](framework::Timer& sender) { Timer1Timer(sender); });
  Timer1.SetInterval(TimerInterval(dauer));
  Timer1.SetEnabled(true);
  library.ChannelPlay(channel, false);
}

void TVeskarMP3Player::Timer1Timer(framework::Timer& /*sender*/) {
  Timer1.SetEnabled(false);
  library.ChannelStop(channel);
  library.Free();
  Application.Terminate();
}

void TVeskarMP3Player::SoundEnded() {
  if (Timer1.Enabled()) Timer1Timer(Timer1);
}
