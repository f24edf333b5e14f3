// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/aac/adts_stream.h"

#include "audio/decoder/tags.h"

namespace audio {
namespace {

// MoveTo starts from the nearest stored offset and reads at most 63 headers: frame 130 starts at
// entry 2 (frame 128) and reads the headers of frames 128 and 129.
constexpr std::uint64_t kIndexStep = 64;
constexpr std::size_t kHeaderBytes = 7;

}  // namespace

AdtsFrameTable::AdtsFrameTable(const File& file, std::uint64_t first)
    : reader_(file), end_(TrailingTagsStart(file, first)) {
  // Later frames are judged against this first header, so without it the table holds no frames.
  first_ = HeaderAt(first);
  // libfaad2 takes one raw data block a call: frames of several (which
  // ffmpeg and other encoders do not write) are not read.
  if (first_ && first_->blocks != 1) first_.reset();
  if (!first_) return;
  for (std::uint64_t offset = first; offset < end_;) {
    const auto header = HeaderAt(offset);
    // The scan stops at bytes that are no header, at a header of another stream, or at a frame
    // running past end_, so frames_ counts only whole frames.
    if (!header || !header->SameStream(*first_) || offset + header->frameBytes > end_) break;
    if (frames_ % kIndexStep == 0) offsets_.push_back(offset);
    ++frames_;
    offset += header->frameBytes;
  }
  MoveTo(0);
}

std::optional<AdtsHeader> AdtsFrameTable::HeaderAt(std::uint64_t offset) {
  const unsigned char* bytes = reader_.PeekAt(offset, kHeaderBytes);
  return bytes != nullptr ? ParseAdtsHeader(bytes) : std::nullopt;
}

std::uint64_t AdtsFrameTable::PacketAt(std::uint64_t time) {
  // FrameTicks is 0 when there is no first header, so that case returns before any division. At
  // 1024 ticks a frame, tick 5000 gives packet 4.
  return FrameTicks() == 0 ? frames_ : std::min(time / FrameTicks(), frames_);
}

void AdtsFrameTable::MoveTo(std::uint64_t index) {
  next_ = std::min(index, frames_);
  if (offsets_.empty()) return;
  const std::uint64_t entry = std::min<std::uint64_t>(next_ / kIndexStep, offsets_.size() - 1);
  offset_ = offsets_[entry];
  for (std::uint64_t frame = entry * kIndexStep; frame < next_; ++frame)
    offset_ += HeaderAt(offset_)->frameBytes;
}

std::optional<AacPacket> AdtsFrameTable::Next() {
  if (next_ >= frames_) return std::nullopt;
  const auto header = HeaderAt(offset_);
  if (!header) return std::nullopt;
  AacPacket packet{next_, offset_ + header->headerBytes, header->frameBytes - header->headerBytes,
                   next_ * FrameTicks(), static_cast<std::uint32_t>(FrameTicks())};
  offset_ += header->frameBytes;
  ++next_;
  return packet;
}

AacTrack AdtsTrack(const AdtsHeader& header) {
  AacTrack track;
  // The AudioSpecificConfig packs 5 bits of object type, 4 of rate index and 4 of channels.
  // Profile 1 with rate index 4 and 2 channels gives the bytes 0x12 0x10.
  const unsigned object_type = header.profile + 1;
  track.decoderConfig = {
      static_cast<unsigned char>((object_type << 3) | (header.rateIndex >> 1)),
      static_cast<unsigned char>(((header.rateIndex & 1u) << 7) | (header.channels << 3))};
  track.channels = header.channels;
  track.timescale = kAdtsRates[header.rateIndex];
  // One packet is skipped as priming, at 1024 ticks for each block.
  track.editStart = 1024ull * header.blocks;
  return track;
}

}  // namespace audio
