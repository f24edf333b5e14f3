#include "audio/mpeg_index.h"

#include "audio/mpeg_header.h"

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

}  // namespace

std::optional<MpegFrameIndex> ScanMpegFrames(BufferedReader& reader, std::uint64_t first,
                                             unsigned step) {
  reader.Seek(first);
  const unsigned char* bytes = reader.Peek(4);
  if (bytes == nullptr) return std::nullopt;
  const auto stream = ParseMpegHeader(bytes);
  if (!stream) return std::nullopt;

  MpegFrameIndex index;
  index.step = step;
  index.samples_per_frame = stream->samples;
  std::uint64_t offset = first;
  for (;;) {
    reader.Seek(offset);
    bytes = reader.Peek(4);
    const auto header = bytes ? ParseMpegHeader(bytes) : std::nullopt;
    if (!header) break;
    if (!header->SameStream(*stream) || header->channels != stream->channels) {
      if (!StartsNewStream(reader, offset, *header)) return std::nullopt;
      index.format_change = offset;
      return index;
    }
    // A last frame cut short is not decoded; it is no frame of the stream.
    if (offset + header->frame_bytes > reader.Size()) return index;
    if (index.frames % step == 0) index.offsets.push_back(static_cast<off_t>(offset));
    ++index.frames;
    offset += header->frame_bytes;
  }
  if (!CleanEnd(reader, offset)) return std::nullopt;
  return index;
}

}  // namespace audio
