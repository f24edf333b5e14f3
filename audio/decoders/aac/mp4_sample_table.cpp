// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/aac/mp4_sample_table.h"

#include <limits>

namespace audio {
namespace {

// Each table is read through a buffer of its own: decoding moves through
// all of them at once, and through the media data besides.
constexpr std::size_t kTableBlock = 4096;

std::uint32_t BigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

// Next moves through all four tables at once, so each table has its own reader and one table's
// reads don't refill another's buffer.
Mp4SampleTable::Mp4SampleTable(const File& file, const AacTrack& track)
    : track_(track),
      times_(file, kTableBlock),
      chunkRuns_(file, kTableBlock),
      sizes_(file, kTableBlock),
      chunks_(file, kTableBlock) {
  // The durations are summed with the sample count capped at Count(). With the entry (1000, 1024)
  // and Count 900, the sum is 900 × 1024 = 921600 ticks.
  std::uint64_t counted = 0;
  for (std::uint64_t entry = 0; entry < track_.timeToSample.entries && counted < Count(); ++entry) {
    const std::uint64_t at = track_.timeToSample.offset + entry * 8;
    const std::uint64_t count = std::min<std::uint64_t>(Word(times_, at), Count() - counted);
    duration_ += count * Word(times_, at + 4);
    counted += count;
  }
  MoveTo(0);
}

// A failed read sets damaged_ and yields 0 instead of throwing; Next checks damaged_ and ends the
// stream.
std::uint32_t Mp4SampleTable::Word(BufferedReader& reader, std::uint64_t offset) {
  const unsigned char* bytes = reader.PeekAt(offset, 4);
  if (bytes == nullptr) {
    damaged_ = true;
    return 0;
  }
  return BigEndian32(bytes);
}

// A chunk past the table's count is treated as damage. A co64 entry is two words, the high one
// first.
std::uint64_t Mp4SampleTable::ChunkOffset(std::uint64_t chunk) {
  if (chunk >= track_.chunkOffsets.entries) {
    damaged_ = true;
    return 0;
  }
  if (!track_.longOffsets) return Word(chunks_, track_.chunkOffsets.offset + chunk * 4);
  const std::uint64_t at = track_.chunkOffsets.offset + chunk * 8;
  return (std::uint64_t{Word(chunks_, at)} << 32) | Word(chunks_, at + 4);
}

std::uint32_t Mp4SampleTable::SizeOf(std::uint64_t index) {
  if (track_.uniformSize != 0) return track_.uniformSize;
  return Word(sizes_, track_.sampleSizes.offset + index * 4);
}

// A run starts at its entry's first chunk and ends at the next entry's first chunk, or at the
// chunk count for the last entry. The result is false past the last entry, which stops callers.
bool Mp4SampleTable::LoadChunkRun(std::uint64_t entry) {
  if (entry >= track_.sampleToChunk.entries) return false;
  const std::uint64_t at = track_.sampleToChunk.offset + entry * 12;
  runEntry_ = entry;
  chunk_ = std::uint64_t{Word(chunkRuns_, at)} - 1;  // Numbered from 1.
  perChunk_ = Word(chunkRuns_, at + 4);
  runEnd_ = entry + 1 < track_.sampleToChunk.entries ? std::uint64_t{Word(chunkRuns_, at + 12)} - 1
                                                     : track_.chunkOffsets.entries;
  // A run that goes backwards or holds nothing is skipped.
  if (runEnd_ <= chunk_ || perChunk_ == 0) runEnd_ = chunk_;
  return true;
}

// Each stts entry covers count × delta ticks, and the packet is packets + (time - start) / delta.
// With the entry (10, 1024), tick 3000 gives packet 2. Entries whose delta is 0 are passed over,
// and ticks past the end give Count().
std::uint64_t Mp4SampleTable::PacketAt(std::uint64_t time) {
  std::uint64_t packets = 0;
  std::uint64_t start = 0;
  for (std::uint64_t entry = 0; entry < track_.timeToSample.entries && packets < Count(); ++entry) {
    const std::uint64_t at = track_.timeToSample.offset + entry * 8;
    const std::uint64_t count = std::min<std::uint64_t>(Word(times_, at), Count() - packets);
    const std::uint32_t delta = Word(times_, at + 4);
    if (delta > 0 && time < start + count * delta) return packets + (time - start) / delta;
    packets += count;
    start += count * delta;
  }
  return Count();
}

// The cursor is rebuilt from the start of each table: first the stts entry and what is left of it,
// then the stsc run and chunk, then the byte offset inside that chunk.
void Mp4SampleTable::MoveTo(std::uint64_t index) {
  next_ = std::min(index, Count());
  // Where the packet lies in the time-to-sample table.
  time_ = 0;
  timeLeft_ = 0;
  delta_ = 0;
  std::uint64_t before = 0;
  for (timeEntry_ = 0; timeEntry_ < track_.timeToSample.entries; ++timeEntry_) {
    const std::uint64_t at = track_.timeToSample.offset + timeEntry_ * 8;
    const std::uint64_t count = Word(times_, at);
    delta_ = Word(times_, at + 4);
    if (before + count > next_) {
      time_ += (next_ - before) * delta_;
      timeLeft_ = before + count - next_;
      break;
    }
    before += count;
    time_ += count * delta_;
  }
  // In the sample-to-chunk table: the run of chunks, the chunk, and the
  // packets before it in the chunk.
  before = 0;
  inChunk_ = 0;
  for (std::uint64_t entry = 0; LoadChunkRun(entry); ++entry) {
    const std::uint64_t packets = (runEnd_ - chunk_) * perChunk_;
    // The last run takes the packet however far it lies. With perChunk_ 3 and next_ - before = 7,
    // this gives chunk_ + 2 and inChunk_ 1.
    if (before + packets > next_ || entry + 1 == track_.sampleToChunk.entries) {
      if (perChunk_ == 0) break;
      chunk_ += (next_ - before) / perChunk_;
      inChunk_ = static_cast<std::uint32_t>((next_ - before) % perChunk_);
      break;
    }
    before += packets;
  }
  offset_ = ChunkOffset(chunk_);
  if (track_.uniformSize != 0) {
    // Without a table of sizes a damaged file may claim billions of packets.
    offset_ += std::uint64_t{inChunk_} * track_.uniformSize;
    return;
  }
  for (std::uint64_t packet = next_ - inChunk_; packet < next_; ++packet) offset_ += SizeOf(packet);
}

std::optional<AacPacket> Mp4SampleTable::Next() {
  if (next_ >= Count() || damaged_) return std::nullopt;
  // Entries with a count of 0 are passed over, and reaching the end of the table ends the stream.
  while (timeLeft_ == 0) {
    if (++timeEntry_ >= track_.timeToSample.entries) return std::nullopt;
    const std::uint64_t at = track_.timeToSample.offset + timeEntry_ * 8;
    timeLeft_ = Word(times_, at);
    delta_ = Word(times_, at + 4);
  }
  // A new chunk starts at its own stated offset. Runs are loaded until one holds chunk_; after the
  // last entry, runEnd_ is made unbounded so the final run goes on.
  if (inChunk_ >= perChunk_) {
    ++chunk_;
    while (chunk_ >= runEnd_) {
      if (!LoadChunkRun(runEntry_ + 1)) {
        runEnd_ = std::numeric_limits<std::uint64_t>::max();
        break;
      }
    }
    inChunk_ = 0;
    offset_ = ChunkOffset(chunk_);
  }
  // SizeOf may set damaged_, so damaged_ is checked before the cursor advances.
  AacPacket packet{next_, offset_, SizeOf(next_), time_, delta_};
  if (damaged_) return std::nullopt;
  offset_ += packet.bytes;
  time_ += delta_;
  --timeLeft_;
  ++inChunk_;
  ++next_;
  return packet;
}

}  // namespace audio
