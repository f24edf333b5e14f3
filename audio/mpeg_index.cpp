#include "audio/mpeg_index.h"

#include <limits>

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
  const std::uint64_t next = offset + header.frame_bytes;
  if (next >= reader.Size()) return false;
  if (CleanEnd(reader, next)) return true;
  reader.Seek(next);
  const unsigned char* bytes = reader.Peek(4);
  const auto following = bytes ? ParseMpegHeader(bytes) : std::nullopt;
  return following && following->SameStream(header) && following->channels == header.channels;
}

std::optional<MpegHeader> HeaderAt(BufferedReader& reader, std::uint64_t offset) {
  reader.Seek(offset);
  const unsigned char* bytes = reader.Peek(4);
  return bytes ? ParseMpegHeader(bytes) : std::nullopt;
}

}  // namespace

MpegFrameScanner::MpegFrameScanner(BufferedReader& reader, std::uint64_t first, unsigned step)
    : reader_(reader), stream_(HeaderAt(reader, first)), offset_(first) {
  index_.step = step;
  if (!stream_) {
    Finish(true);
    return;
  }
  index_.samples_per_frame = stream_->samples;
}

void MpegFrameScanner::Finish(bool broken) {
  finished_ = true;
  broken_ = broken;
}

void MpegFrameScanner::ScanTo(std::uint64_t frames) {
  while (!finished_ && index_.frames < frames) {
    const auto header = HeaderAt(reader_, offset_);
    if (!header) {
      Finish(!CleanEnd(reader_, offset_));
    } else if (!header->SameStream(*stream_) || header->channels != stream_->channels) {
      if (StartsNewStream(reader_, offset_, *header)) index_.format_change = offset_;
      Finish(!index_.format_change);
    } else if (offset_ + header->frame_bytes > reader_.Size()) {
      // A last frame cut short is not decoded; it is no frame of the stream.
      Finish(false);
    } else {
      if (index_.frames % index_.step == 0) index_.offsets.push_back(static_cast<off_t>(offset_));
      ++index_.frames;
      offset_ += header->frame_bytes;
    }
  }
}

std::optional<MpegFrameIndex> ScanMpegFrames(BufferedReader& reader, std::uint64_t first,
                                             unsigned step) {
  MpegFrameScanner scanner(reader, first, step);
  scanner.ScanTo(std::numeric_limits<std::uint64_t>::max());
  if (scanner.Broken()) return std::nullopt;
  return scanner.Index();
}

}  // namespace audio
