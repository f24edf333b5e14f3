// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/access/buffered_reader.h"
#include "audio/access/file.h"
#include "audio/decoders/aac/aac_packets.h"
#include "audio/decoders/aac/adts_header.h"
#include "audio/decoders/aac/mp4_file.h"

namespace audio {

/// The frames of an ADTS stream (a `.aac` file), indexed once from their
/// headers: the offset of every 64th frame is kept, so that a frame is
/// reached by reading at most 63 headers. The stream ends at the first
/// bytes that are no frame of it (damage, another stream, trailing tags) or
/// at a frame the file cuts short. Each packet is a frame's raw data, its
/// header left out; ticks are samples of the header's rate.
class AdtsFrameTable final : public AacPacketTable {
 public:
  /// Indexes the frames of `file` (which must outlive the table) from byte
  /// `first`, where the first header is.
  AdtsFrameTable(const File& file, std::uint64_t first);

  /// The first frame's header; nothing when there is no frame.
  const std::optional<AdtsHeader>& FirstHeader() const { return first_; }

  std::uint64_t Duration() const override { return frames_ * FrameTicks(); }
  std::uint64_t PacketAt(std::uint64_t time) override;
  void MoveTo(std::uint64_t index) override;
  std::optional<AacPacket> Next() override;

 private:
  std::uint64_t FrameTicks() const { return first_ ? 1024ull * first_->blocks : 0; }
  std::optional<AdtsHeader> HeaderAt(std::uint64_t offset);

  BufferedReader reader_;
  std::uint64_t end_ = 0;  // Where the frames stop.
  std::optional<AdtsHeader> first_;
  std::vector<std::uint64_t> offsets_;  // Of frames 0, 64, 128, ...
  std::uint64_t frames_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t offset_ = 0;  // Of frame next_.
};

/// The track an ADTS stream is decoded as: an AudioSpecificConfig made from
/// its first header, ticks of its rate, and its first packet (the one
/// libfaad2 withholds, the priming of an encoder that primes by one packet,
/// as ffmpeg's does; ADTS states none) as the start of the signal.
AacTrack AdtsTrack(const AdtsHeader& header);

}  // namespace audio
