// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/mpeg/mpeg_index.h"

#include <algorithm>

#include "audio/decoder/tags.h"

namespace audio {
namespace {

// Whether the chain ends cleanly at `offset`: at the end of the file, in a
// last frame cut short, or at a tag.
bool CleanEnd(BufferedReader& reader, std::uint64_t offset) {
  if (reader.Size() - offset < 8) return true;
  reader.Seek(offset);
  const unsigned char* bytes = reader.Peek(8);
  return bytes != nullptr && IsTrailingTag(bytes);
}

// Whether a frame of another format at `offset` starts a stream of its own
// (another frame of that format follows it, or the end of the file) rather
// than being damage that happens to parse as a header.
bool StartsNewStream(BufferedReader& reader, std::uint64_t offset, const MpegHeader& header) {
  const std::uint64_t next = offset + header.frameBytes;
  if (next >= reader.Size()) return false;
  if (CleanEnd(reader, next)) return true;
  reader.Seek(next);
  const unsigned char* bytes = reader.Peek(4);
  const auto following = bytes ? ParseMpegHeader(bytes) : std::nullopt;
  return following && following->SameStream(header);
}

std::optional<MpegHeader> HeaderAt(BufferedReader& reader, std::uint64_t offset,
                                   unsigned freeFormatBytes = 0) {
  reader.Seek(offset);
  const unsigned char* bytes = reader.Peek(4);
  return bytes ? ParseMpegHeader(bytes, freeFormatBytes) : std::nullopt;
}

// The header of the frame that starts a stream at `offset`, of a known
// bitrate or in free format.
std::optional<MpegHeader> FirstHeaderAt(BufferedReader& reader, std::uint64_t offset) {
  if (auto header = HeaderAt(reader, offset)) return header;
  return FreeFormatHeader(reader, offset);
}

// The largest frame that a header can give (layer 2 at 8 kHz, 160 kbit/s).
constexpr std::uint64_t kLargestFrameBytes = 2881;

// Frames whose padding must keep to the cycle before a stream counts as one
// of constant bitrate: two cycles, and never fewer than this.
constexpr std::uint64_t kLayoutLearnFrames = 32;

}  // namespace

std::optional<XingTag> XingTagBefore(BufferedReader& reader, std::uint64_t end,
                                     const MpegHeader& stream) {
  for (const unsigned bytes :
       {stream.UnpaddedBytes(), stream.UnpaddedBytes() + stream.SlotBytes()}) {
    if (bytes > end) continue;
    const unsigned char* frame = reader.PeekAt(end - bytes, std::min(kXingTagReach, bytes));
    if (frame == nullptr) continue;
    const auto header = ParseMpegHeader(frame);
    if (!header || header->frameBytes != bytes) continue;
    if (auto tag = ParseXingTag(frame, *header)) return tag;
  }
  // The Xing frame of a variable bitrate has a bitrate of its own.
  const std::uint64_t reach = std::min(end, kLargestFrameBytes);
  const unsigned char* before = reader.PeekAt(end - reach, static_cast<std::size_t>(reach));
  if (before == nullptr) return std::nullopt;
  for (std::uint64_t at = 0; at + 4 <= reach; ++at) {
    if (before[at] != 0xFF) continue;
    const auto header = ParseMpegHeader(before + at);
    if (!header || !header->SameStream(stream) || at + header->frameBytes != reach) continue;
    if (auto tag = ParseXingTag(before + at, *header)) return tag;
  }
  return std::nullopt;
}

// Bytes from the end searched for the last frame: two frames of the
// largest size.
constexpr std::uint64_t kLastFrameReach = 2 * kLargestFrameBytes;

std::optional<MpegHeader> LastFrameHeader(BufferedReader& reader, std::uint64_t end) {
  const std::uint64_t reach = std::min(end, kLastFrameReach);
  const unsigned char* bytes = reader.PeekAt(end - reach, static_cast<std::size_t>(reach));
  if (bytes == nullptr) return std::nullopt;
  const auto HeaderIn = [&](std::uint64_t at) {
    return bytes[at] == 0xFF && at + 4 <= reach ? ParseMpegHeader(bytes + at) : std::nullopt;
  };
  for (std::uint64_t last = reach; last-- > 0;) {
    const auto header = HeaderIn(last);
    if (!header || last + header->frameBytes < reach) continue;
    // A sync word inside the last frame's data would need a frame of its
    // stream that ends where it begins.
    for (std::uint64_t before = last; before-- > 0;) {
      const auto previous = HeaderIn(before);
      if (previous && before + previous->frameBytes == last && previous->SameStream(*header))
        return header;
    }
  }
  return std::nullopt;
}

std::optional<MpegConstantLayout> MpegConstantLayout::Learn(BufferedReader& reader,
                                                            std::uint64_t first,
                                                            std::uint64_t end) {
  const auto header = HeaderAt(reader, first);
  if (!header) return std::nullopt;
  MpegConstantLayout layout(*header, first);
  if (!layout.LearnCycle(reader) || !layout.CountFramesTo(end)) return std::nullopt;
  const std::uint64_t learned =
      std::max<std::uint64_t>(2 * layout.padded_.size(), kLayoutLearnFrames);
  if (layout.frames_ < learned || !layout.Holds(reader, 0, learned - 1)) return std::nullopt;
  const auto tag = XingTagBefore(reader, first, *header);
  if (tag && (tag->variable || (tag->frames && *tag->frames != layout.frames_)))
    return std::nullopt;
  return layout;
}

bool MpegConstantLayout::LearnCycle(BufferedReader& reader) {
  // The cycle's first frames show where in it the stream begins.
  const PaddingCycle cycle = PaddingCycleOf(header_);
  std::uint64_t offset = first_;
  unsigned padded = 0;
  for (unsigned frame = 0; frame < cycle.frames; ++frame) {
    const auto header = HeaderAt(reader, offset);
    if (!header || !header->SameBitrate(header_)) return false;
    cycleOffsets_.push_back(offset - first_);
    padded_.push_back(header->padded);
    padded += header->padded ? 1u : 0u;
    offset += header->frameBytes;
  }
  cycleOffsets_.push_back(offset - first_);
  return padded == cycle.padded;
}

bool MpegConstantLayout::CountFramesTo(std::uint64_t end) {
  if (end <= first_) return false;
  const std::uint64_t cycle_bytes = cycleOffsets_.back();
  const std::uint64_t rest = (end - first_) % cycle_bytes;
  const auto last = cycleOffsets_.end() - 1;
  const auto found = std::find(cycleOffsets_.begin(), last, rest);
  if (found == last) return false;
  frames_ = (end - first_) / cycle_bytes * padded_.size() +
            static_cast<std::uint64_t>(found - cycleOffsets_.begin());
  return true;
}

std::uint64_t MpegConstantLayout::Offset(std::uint64_t frame) const {
  const std::uint64_t cycle = padded_.size();
  return first_ + frame / cycle * cycleOffsets_.back() + cycleOffsets_[frame % cycle];
}

bool MpegConstantLayout::Holds(BufferedReader& reader, std::uint64_t from, std::uint64_t to) const {
  for (std::uint64_t frame = from; frame <= to; ++frame) {
    const unsigned char* bytes = reader.PeekAt(Offset(frame), 4);
    const auto header = bytes ? ParseMpegHeader(bytes) : std::nullopt;
    if (!header || !header->SameBitrate(header_) || header->padded != Padded(frame)) return false;
  }
  return true;
}

MpegFrameScanner::MpegFrameScanner(BufferedReader& reader, std::uint64_t first, unsigned step)
    : reader_(reader), stream_(FirstHeaderAt(reader, first)), offset_(first) {
  index_.step = step;
  if (!stream_) {
    Finish(true);
    return;
  }
  index_.samplesPerFrame = stream_->samples;
}

void MpegFrameScanner::Finish(bool broken) {
  finished_ = true;
  broken_ = broken;
}

void MpegFrameScanner::ScanTo(std::uint64_t frames) {
  while (!finished_ && index_.frames < frames) {
    const auto header = HeaderAt(reader_, offset_, stream_->freeFormatBytes);
    if (!header) {
      Finish(!CleanEnd(reader_, offset_));
    } else if (!header->SameStream(*stream_)) {
      if (StartsNewStream(reader_, offset_, *header)) index_.formatChange = offset_;
      Finish(!index_.formatChange);
    } else if (offset_ + header->frameBytes > reader_.Size()) {
      // A last frame cut short is not decoded; it is no frame of the stream.
      Finish(false);
    } else {
      if (index_.frames % index_.step == 0) index_.offsets.push_back(static_cast<off_t>(offset_));
      ++index_.frames;
      offset_ += header->frameBytes;
    }
  }
}

}  // namespace audio
