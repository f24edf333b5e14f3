// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>

#include "audio/access/buffered_reader.h"
#include "audio/access/file.h"
#include "audio/decoders/aac/aac_packets.h"
#include "audio/decoders/aac/mp4_file.h"

namespace audio {

/// The packets of a track, read from its sample tables through a cursor:
/// the tables stay in the file, read through small buffers as the cursor
/// moves, so that memory does not grow with the track's length. A move to
/// another packet walks the time-to-sample and sample-to-chunk tables from
/// their start (a few entries in files that muxers write) and reads the
/// sizes of the packets before it in its chunk.
class Mp4SampleTable final : public AacPacketTable {
 public:
  /// Reads the tables of `track` in `file`, which must outlive the table.
  Mp4SampleTable(const File& file, const AacTrack& track);

  std::uint64_t Duration() const override { return duration_; }
  std::uint64_t PacketAt(std::uint64_t time) override;
  void MoveTo(std::uint64_t index) override;
  /// Nothing past the last packet or where the tables end before it.
  std::optional<AacPacket> Next() override;

 private:
  std::uint64_t Count() const { return track_.sampleSizes.entries; }
  std::uint32_t Word(BufferedReader& reader, std::uint64_t offset);
  std::uint64_t ChunkOffset(std::uint64_t chunk);
  std::uint32_t SizeOf(std::uint64_t index);
  /// Loads sample-to-chunk entry `entry`; false past the last.
  bool LoadChunkRun(std::uint64_t entry);

  AacTrack track_;
  BufferedReader times_;
  BufferedReader chunkRuns_;
  BufferedReader sizes_;
  BufferedReader chunks_;
  std::uint64_t duration_ = 0;
  bool damaged_ = false;  // A table ended before the packets it must cover.

  // The cursor: the next packet and where its entries are.
  std::uint64_t next_ = 0;
  std::uint64_t time_ = 0;
  std::uint64_t timeEntry_ = 0;
  std::uint64_t timeLeft_ = 0;  // Packets left in the time entry.
  std::uint32_t delta_ = 0;
  std::uint64_t runEntry_ = 0;
  std::uint64_t runEnd_ = 0;  // The first chunk after the run.
  std::uint32_t perChunk_ = 0;
  std::uint64_t chunk_ = 0;
  std::uint32_t inChunk_ = 0;  // Packets of the chunk before the next.
  std::uint64_t offset_ = 0;   // The next packet's first byte.
};

}  // namespace audio
