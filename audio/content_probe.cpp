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

// The signatures by which libsndfile recognises a file (its own list, less
// the formats it then refuses and those known only by a mask of a few bits
// (IRCAM, MAT4, SDS, MPC2K, HTK), too weak to tell from other bytes). Only
// such files go to libsndfile: for anything else it tries MPEG audio through
// an mpg123 handle of its own that prints to stderr.
struct Signature {
  std::string_view start;     // The file's first bytes.
  std::string_view at_eight;  // The bytes from offset 8, when they matter.
};

constexpr std::array<Signature, 25> kSndfileSignatures = {{
    {"RIFF", "WAVE"},
    {"RIFX", "WAVE"},
    {"RF64", "WAVE"},
    {"riff", ""},  // Sony Wave64's GUID.
    {"FORM", "AIFF"},
    {"FORM", "AIFC"},
    {"FORM", "8SVX"},
    {"FORM", "16SV"},
    {".snd", ""},
    {"dns.", ""},
    {"fLaC", ""},
    {"OggS", ""},
    {"caff", "desc"},
    {"fap ", ""},
    {" paf", ""},
    {"NIST", ""},
    {"Creative", ""},
    {"MATLAB 5", ""},
    {"PVF1", ""},
    {"Extended Ins", ""},
    {"ALawSoundFil", ""},
    {"DiamondWare ", ""},
    {"LM89", ""},
    {"2BIT", ""},
    {"53\0\0", ""},  // Yamaha TX16W.
}};

bool StartsWith(const unsigned char* bytes, std::string_view magic) {
  return std::memcmp(bytes, magic.data(), magic.size()) == 0;
}

bool Matches(const unsigned char* bytes, const Signature& signature) {
  return StartsWith(bytes, signature.start) &&
         (signature.at_eight.empty() || StartsWith(bytes + 8, signature.at_eight));
}

// Whether the 12 bytes at the current position start a file libsndfile reads.
bool IsSndfileContainer(BufferedReader& reader) {
  constexpr std::size_t kSignatureBytes = 12;
  const unsigned char* bytes = reader.Peek(kSignatureBytes);
  if (bytes == nullptr) return false;
  for (const Signature& signature : kSndfileSignatures) {
    if (Matches(bytes, signature)) return true;
  }
  return false;
}

enum class OggStream { kNone, kOpus, kOther };

// libsndfile reads only Opus from Ogg here. Every other Ogg stream, Vorbis
// or a damaged or cut first packet, goes to libvorbisfile, which refuses
// what it cannot read cleanly: libsndfile's Vorbis reader leaks what it
// allocated for a stream it then refuses.
OggStream OggStreamOf(BufferedReader& reader) {
  constexpr std::size_t kPageHeader = 27;
  reader.Seek(0);
  const unsigned char* page = reader.Peek(kPageHeader);
  if (page == nullptr || !StartsWith(page, "OggS")) return OggStream::kNone;
  const std::size_t packet = kPageHeader + page[26];
  constexpr std::string_view kOpusHeader("OpusHead");
  page = reader.Peek(packet + kOpusHeader.size());
  const bool opus = page != nullptr && StartsWith(page + packet, kOpusHeader);
  return opus ? OggStream::kOpus : OggStream::kOther;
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

// A first frame header right after the tags: MPEG audio too damaged for a
// chain, which libmpg123 may still resynchronise in.
bool StartsWithMpegHeader(BufferedReader& reader) {
  reader.Seek(SkipId3v2Tags(reader));
  const unsigned char* bytes = reader.Peek(4);
  return bytes != nullptr && ParseMpegHeader(bytes).has_value();
}

// libsndfile reads files that start with a signature of its own, or with
// ID3v2 tags before one (FLAC, say).
bool IsSndfileContent(BufferedReader& reader) {
  reader.Seek(0);
  if (IsSndfileContainer(reader)) return true;
  const std::uint64_t tags = SkipId3v2Tags(reader);
  if (tags == 0) return false;
  reader.Seek(tags);
  return IsSndfileContainer(reader);
}

}  // namespace

Content ProbeContent(BufferedReader& reader) {
  switch (OggStreamOf(reader)) {
    case OggStream::kOpus:
      return Content::kSndfile;
    case OggStream::kOther:
      return Content::kOggVorbis;
    case OggStream::kNone:
      break;
  }
  if (IsSndfileContent(reader)) return Content::kSndfile;
  if (HasMpegFrames(reader) || StartsWithMpegHeader(reader)) return Content::kMpeg;
  return Content::kUnknown;
}

}  // namespace audio
