// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/library/repetition.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "audio/decoder/decoder.h"
#include "audio/format/frames.h"
#include "audio/format/output_format.h"
#include "audio/library/segment.h"
#include "audio/library/segment_queue.h"
#include "audio/signal/source.h"

namespace audio {
namespace {

// A gap: silence in the output format, so that the source passes it through
// unconverted and its frames are exactly the gap's.
class SilenceDecoder final : public Decoder {
 public:
  explicit SilenceDecoder(std::uint64_t frames) : frames_(frames) {}
  unsigned Rate() const override { return kOutputRate; }
  unsigned Channels() const override { return kOutputChannels; }
  std::uint64_t Length() override { return frames_; }
  // A seek past the end clamps to frames_, so the next Read returns no frames.
  void Seek(std::uint64_t frame) override { next_ = std::min(frame, frames_); }
  std::size_t Read(float* buffer, std::size_t frames) override {
    // next_ never exceeds frames_, so the subtraction cannot wrap: with frames_ 100, next_ 90 and
    // 32 asked, count is 10.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(frames, frames_ - next_));
    std::fill_n(buffer, count * kOutputChannels, 0.0F);
    next_ += count;
    return count;
  }

 private:
  std::uint64_t frames_;
  std::uint64_t next_ = 0;
};

SourceOpener SilenceOf(std::uint64_t frames) {
  // Each call makes a fresh source at frame 0, so every gap can be opened anew when its turn
  // comes.
  return [frames] { return std::make_unique<Source>(std::make_unique<SilenceDecoder>(frames)); };
}

}  // namespace

std::uint64_t GapFrames(std::uint32_t milliseconds) {
  return FramesOfMilliseconds(std::chrono::milliseconds(milliseconds));
}

std::vector<QueuedSegment> RepeatedSegments(
    PreparedSegment segment, const Repetition& repetition,
    const std::function<std::uint64_t(const RepeatedPart&)>& token) {
  // A single play needs only segment.source; every later repetition is opened by segment.open.
  if (repetition.count > 1 && !segment.open)
    throw std::logic_error("a repeated segment needs an opener");
  const std::uint64_t gap = GapFrames(repetition.gapMilliseconds);
  std::vector<QueuedSegment> parts;
  // A count of 0 still yields one play. Count 3 with a non-zero gap yields five entries: play 1,
  // gap 2, play 2, gap 3, play 3.
  for (std::uint32_t number = 1; number <= std::max<std::uint32_t>(repetition.count, 1); ++number) {
    if (number > 1 && gap > 0)
      parts.push_back({token({number, true}), SilenceOf(gap), nullptr, gap});
    // Only repetition 1 takes the source, moved once; the others carry null and are opened later.
    parts.push_back({token({number, false}), segment.open,
                     number == 1 ? std::move(segment.source) : nullptr, segment.frames});
  }
  return parts;
}

}  // namespace audio
