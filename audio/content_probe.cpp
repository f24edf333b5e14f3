#include "audio/content_probe.h"

#include <array>
#include <cstring>
#include <string_view>

#include "audio/mpeg_header.h"

namespace audio {
namespace {

// How far past its tags a file may hold junk before its first MPEG frame.
constexpr std::uint64_t kSyncSearchBytes = 64 * 1024;
// Consecutive frames that make a chain of headers convincing.
constexpr int kConvincingFrames = 4;
// A shorter chain is enough when it ends exactly at the end of the file.
constexpr int kShortFileFrames = 2;

// Containers that libsndfile reads; their payload is never searched for MPEG
// frame headers.
constexpr std::array<std::string_view, 10> kContainerMagics = {
    "RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS", ".snd", "caff", "wvpk", "MThd"};

bool StartsWith(const unsigned char* bytes, std::string_view magic) {
  return std::memcmp(bytes, magic.data(), magic.size()) == 0;
}

bool IsContainer(const unsigned char* bytes) {
  for (const std::string_view magic : kContainerMagics) {
    if (StartsWith(bytes, magic)) return true;
  }
  return false;
}

bool IsOggVorbis(BufferedReader& reader) {
  reader.Seek(0);
  constexpr std::size_t kFirstPage = 128;
  const unsigned char* page = reader.Peek(kFirstPage);
  if (page == nullptr || !StartsWith(page, "OggS")) return false;
  const std::size_t segments = page[26];
  const std::size_t packet = 27 + segments;
  return packet + 7 <= kFirstPage && StartsWith(page + packet, "\x01vorbis");
}

// The offset just past the ID3v2 tags at the start of the file.
std::uint64_t SkipId3v2Tags(BufferedReader& reader) {
  std::uint64_t offset = 0;
  for (;;) {
    reader.Seek(offset);
    const unsigned char* tag = reader.Peek(10);
    if (tag == nullptr || !StartsWith(tag, "ID3")) return offset;
    const std::uint64_t size = (std::uint64_t{tag[6] & 0x7Fu} << 21) |
                               (std::uint64_t{tag[7] & 0x7Fu} << 14) |
                               (std::uint64_t{tag[8] & 0x7Fu} << 7) | std::uint64_t{tag[9] & 0x7Fu};
    const bool footer = (tag[5] & 0x10u) != 0;
    offset += 10 + size + (footer ? 10 : 0);
  }
}

bool AtStreamEnd(BufferedReader& reader, std::uint64_t offset) {
  if (offset == reader.Size()) return true;
  reader.Seek(offset);
  const unsigned char* bytes = reader.Peek(8);
  return bytes != nullptr && IsTrailingTag(bytes);
}

bool ChainOfFrames(BufferedReader& reader, std::uint64_t offset, const MpegHeader& first) {
  int frames = 0;
  while (frames < kConvincingFrames) {
    reader.Seek(offset);
    const unsigned char* bytes = reader.Peek(4);
    if (bytes == nullptr) break;
    const auto header = ParseMpegHeader(bytes);
    if (!header || !header->SameStream(first)) break;
    offset += header->frame_bytes;
    ++frames;
  }
  return frames == kConvincingFrames ||
         (frames >= kShortFileFrames && AtStreamEnd(reader, offset));
}

bool HasMpegFrames(BufferedReader& reader) {
  const std::uint64_t start = SkipId3v2Tags(reader);
  for (std::uint64_t offset = start; offset < start + kSyncSearchBytes; ++offset) {
    reader.Seek(offset);
    const unsigned char* bytes = reader.Peek(4);
    if (bytes == nullptr) return false;
    if (bytes[0] != 0xFF) continue;
    const auto header = ParseMpegHeader(bytes);
    if (header && ChainOfFrames(reader, offset, *header)) return true;
  }
  return false;
}

}  // namespace

Content ProbeContent(BufferedReader& reader) {
  if (IsOggVorbis(reader)) return Content::kOggVorbis;
  reader.Seek(0);
  const unsigned char* magic = reader.Peek(4);
  if (magic != nullptr && IsContainer(magic)) return Content::kOther;
  return HasMpegFrames(reader) ? Content::kMpeg : Content::kOther;
}

}  // namespace audio
