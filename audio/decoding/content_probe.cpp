// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoding/content_probe.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "audio/decoder/tags.h"
#include "audio/decoders/aac/adts_header.h"
#include "audio/decoders/mpeg/mpeg_header.h"

namespace audio {
namespace {

using namespace std::string_view_literals;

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
    {"RIFF", "WAVE"},     {"RIFX", "WAVE"},     {"RF64", "WAVE"},
    {"riff", ""},  // Sony Wave64's GUID.
    {"FORM", "AIFF"},     {"FORM", "AIFC"},     {"FORM", "8SVX"},
    {"FORM", "16SV"},     {".snd", ""},         {"dns.", ""},
    {"fLaC", ""},         {"OggS", ""},         {"caff", "desc"},
    {"fap ", ""},         {" paf", ""},         {"NIST", ""},
    {"Creative", ""},     {"MATLAB 5", ""},     {"PVF1", ""},
    {"Extended Ins", ""}, {"ALawSoundFil", ""}, {"DiamondWare ", ""},
    {"LM89", ""},         {"2BIT", ""},         {"53\0\0", ""},  // Yamaha TX16W.
}};

// An ISO base media file (MP4, M4A, M4B, 3GP) starts with its `ftyp` box;
// a QuickTime file may start with its movie or media data or free space
// instead, whose size must then be that of a box in the file.
bool IsIsoMediaFile(BufferedReader& reader) {
  reader.Seek(0);
  const unsigned char* header = reader.Peek(8);
  if (header == nullptr) return false;
  if (StartsWith(header + 4, "ftyp")) return true;
  constexpr std::array<std::string_view, 5> kFirstBoxes = {"moov", "mdat", "free", "skip", "wide"};
  const std::uint64_t size = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                             (std::uint64_t{header[2]} << 8) | header[3];
  const bool box_size = size == 1 || (size >= 8 && size <= reader.Size());
  return box_size &&
         std::any_of(kFirstBoxes.begin(), kFirstBoxes.end(),
                     [&](std::string_view type) { return StartsWith(header + 4, type); });
}

// Formats that are not audio the player reads, by bytes at the start (or at
// `offset`) that no MPEG, Ogg or libsndfile file starts with. Each is 3
// bytes or more, so that junk before MPEG frames hardly ever matches one by
// chance; an MPEG stream inside one of these containers must not play, since
// the frames found in it are interleaved with the container's other data.
struct ForeignSignature {
  std::string_view magic;
  std::size_t offset;
  std::string_view format;
};

constexpr std::array<ForeignSignature, 24> kForeignSignatures = {{
    {"\x1A\x45\xDF\xA3"sv, 0, "a Matroska or WebM file"},
    {"\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv, 0, "an ASF (Windows Media) file"},
    {"FLV\x01"sv, 0, "a Flash video file"},
    {".RMF"sv, 0, "a RealMedia file"},
    {"\x00\x00\x01\xBA"sv, 0, "an MPEG program stream"},
    {"\x00\x00\x01\xB3"sv, 0, "an MPEG video stream"},
    {"MThd"sv, 0, "a MIDI file"},
    {"wvpk"sv, 0, "a WavPack file"},
    {"MAC "sv, 0, "a Monkey's Audio file"},
    {"MPCK"sv, 0, "a Musepack file"},
    {"\x89PNG\r\n\x1A\n"sv, 0, "a PNG image"},
    {"\xFF\xD8\xFF"sv, 0, "a JPEG image"},
    {"GIF87a"sv, 0, "a GIF image"},
    {"GIF89a"sv, 0, "a GIF image"},
    {"%PDF-"sv, 0, "a PDF document"},
    {"PK\x03\x04"sv, 0, "a ZIP archive"},
    {"\x1F\x8B\x08"sv, 0, "a gzip file"},
    {"BZh"sv, 0, "a bzip2 file"},
    {"\xFD\x37zXZ\x00"sv, 0, "an xz file"},
    {"\x28\xB5\x2F\xFD"sv, 0, "a Zstandard file"},
    {"7z\xBC\xAF\x27\x1C"sv, 0, "a 7-Zip archive"},
    {"ustar"sv, 257, "a tar archive"},
    {"\x7F\x45LF"sv, 0, "an ELF program"},
    {"MZ\x90\x00"sv, 0, "a Windows program"},
}};

// RIFF forms by their name at offset 8; the forms libsndfile reads (WAVE)
// are not foreign, and neither is RMP3, MPEG audio in a RIFF data chunk.
struct RiffForm {
  std::string_view form;
  std::string_view format;
};

constexpr std::array<RiffForm, 4> kRiffForms = {{
    {"AVI ", "an AVI file"},
    {"WEBP", "a WebP image"},
    {"RMID", "a MIDI file"},
    {"CDXA", "a Video CD file"},
}};

std::optional<std::string> ForeignRiffForm(const unsigned char* bytes) {
  const std::string_view form(reinterpret_cast<const char*>(bytes) + 8, 4);
  if (form == "WAVE" || form == "RMP3") return std::nullopt;
  for (const RiffForm& known : kRiffForms) {
    if (form == known.form) return std::string(known.format);
  }
  const bool printable = std::all_of(form.begin(), form.end(), [](char c) {
    return std::isprint(static_cast<unsigned char>(c)) != 0;
  });
  return printable ? "a RIFF file of form '" + std::string(form) + "'" : "a RIFF file";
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

// Opus goes to libopusfile. Every other Ogg stream, Vorbis or a damaged or
// cut first packet, goes to libvorbisfile, which refuses what it cannot
// read cleanly: libsndfile's Vorbis reader leaks what it allocated for a
// stream it then refuses.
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
    const auto header = ParseMpegHeader(bytes, first.freeFormatBytes);
    if (!header || !header->SameStream(first)) break;
    offset += header->frameBytes;
    ++frames;
  }
  return frames == kConvincingFrames || (frames >= kShortFileFrames && AtStreamEnd(reader, offset));
}

bool HasMpegFrames(BufferedReader& reader) {
  const std::uint64_t start = Id3v2TagsEnd(reader);
  for (std::uint64_t offset = start; offset < start + kSyncSearchBytes; ++offset) {
    reader.Seek(offset);
    const unsigned char* bytes = reader.Peek(4);
    if (bytes == nullptr) return false;
    if (bytes[0] != 0xFF) continue;
    auto header = ParseMpegHeader(bytes);
    if (!header) header = FreeFormatHeader(reader, offset);
    if (header && ChainOfFrames(reader, offset, *header)) return true;
  }
  return false;
}

// ADTS frames (AAC) right after the tags: a chain of frames of one stream,
// as for MPEG audio.
bool StartsWithAdtsFrames(BufferedReader& reader) {
  std::uint64_t offset = Id3v2TagsEnd(reader);
  std::optional<AdtsHeader> first;
  int frames = 0;
  while (frames < kConvincingFrames) {
    reader.Seek(offset);
    const unsigned char* bytes = reader.Peek(7);
    const auto header = bytes != nullptr ? ParseAdtsHeader(bytes) : std::nullopt;
    if (!header || (first && !header->SameStream(*first))) break;
    if (!first) first = header;
    offset += header->frameBytes;
    ++frames;
  }
  return frames == kConvincingFrames || (frames >= kShortFileFrames && AtStreamEnd(reader, offset));
}

// A first frame header right after the tags: MPEG audio too damaged for a
// chain, which libmpg123 may still resynchronise in.
bool StartsWithMpegHeader(BufferedReader& reader) {
  reader.Seek(Id3v2TagsEnd(reader));
  const unsigned char* bytes = reader.Peek(4);
  return bytes != nullptr && ParseMpegHeader(bytes).has_value();
}

// libsndfile reads files that start with a signature of its own, or with
// ID3v2 tags before one (FLAC, say).
bool IsSndfileContent(BufferedReader& reader) {
  reader.Seek(0);
  if (IsSndfileContainer(reader)) return true;
  const std::uint64_t tags = Id3v2TagsEnd(reader);
  if (tags == 0) return false;
  reader.Seek(tags);
  return IsSndfileContainer(reader);
}

// What a FLAC frame header holds that tells one stream from another.
struct FlacFrameHeader {
  unsigned char blocking = 0;  // Fixed or variable block size.
  unsigned char rate = 0;      // The codes of rate, channels and bit depth.
  unsigned char layout = 0;
};

// The CRC-8 (polynomial x^8 + x^2 + x + 1) that ends a FLAC frame header.
unsigned char FlacHeaderCrc(const unsigned char* bytes, std::size_t count) {
  unsigned crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80u) != 0 ? ((crc << 1) ^ 0x07u) : crc << 1;
    crc &= 0xFFu;
  }
  return static_cast<unsigned char>(crc);
}

// A FLAC frame header at the reader's position: its sync code, no reserved
// code, a coded frame or sample number and a matching CRC-8.
std::optional<FlacFrameHeader> ParseFlacFrameHeader(BufferedReader& reader) {
  constexpr std::size_t kLongestHeader = 16;
  const unsigned char* bytes = reader.Peek(kLongestHeader);
  if (bytes == nullptr || bytes[0] != 0xFF || (bytes[1] & 0xFEu) != 0xF8u) return std::nullopt;
  const unsigned block_code = bytes[2] >> 4u;
  const unsigned rate_code = bytes[2] & 0x0Fu;
  const unsigned channel_code = bytes[3] >> 4u;
  const unsigned depth_code = (bytes[3] >> 1u) & 0x07u;
  if (block_code == 0 || rate_code == 0x0F || channel_code > 10 || depth_code == 3 ||
      (bytes[3] & 0x01u) != 0) {
    return std::nullopt;
  }
  // The number, coded as UTF-8 is (up to 7 bytes for 36 bits).
  std::size_t length = 5;
  const unsigned lead = bytes[4];
  if ((lead & 0x80u) != 0) {
    unsigned ones = 0;
    while (ones < 8 && (lead & (0x80u >> ones)) != 0) ++ones;
    if (ones < 2 || ones > 7) return std::nullopt;
    for (std::size_t i = 1; i < ones; ++i) {
      if ((bytes[4 + i] & 0xC0u) != 0x80u) return std::nullopt;
    }
    length = 4 + ones;
  }
  if (block_code == 6) length += 1;
  if (block_code == 7) length += 2;
  if (rate_code == 12) length += 1;
  if (rate_code == 13 || rate_code == 14) length += 2;
  if (FlacHeaderCrc(bytes, length) != bytes[length]) return std::nullopt;
  return FlacFrameHeader{static_cast<unsigned char>(bytes[1] & 0x01u), bytes[2], bytes[3]};
}

bool SameFlacStream(const FlacFrameHeader& first, const FlacFrameHeader& second) {
  return first.blocking == second.blocking && first.layout == second.layout &&
         (first.rate & 0x0Fu) == (second.rate & 0x0Fu);
}

// `fLaC`, or a frame header, right after the ID3v2 tags.
bool StartsAsFlac(BufferedReader& reader) {
  reader.Seek(Id3v2TagsEnd(reader));
  const unsigned char* bytes = reader.Peek(4);
  if (bytes != nullptr && StartsWith(bytes, "fLaC")) return true;
  return ParseFlacFrameHeader(reader).has_value();
}

// Two frame headers of one stream after bytes that are none (a stream
// received from its middle).
bool HasFlacFrames(BufferedReader& reader) {
  const std::uint64_t start = Id3v2TagsEnd(reader);
  std::optional<FlacFrameHeader> first;
  for (std::uint64_t offset = start; offset < start + kSyncSearchBytes; ++offset) {
    reader.Seek(offset);
    const unsigned char* bytes = reader.Peek(2);
    if (bytes == nullptr) return false;
    if (bytes[0] != 0xFF) continue;
    const auto header = ParseFlacFrameHeader(reader);
    if (!header) continue;
    if (first && SameFlacStream(*first, *header)) return true;
    if (!first) first = header;
  }
  return false;
}

}  // namespace

std::optional<std::string> ForeignFormat(BufferedReader& reader) {
  constexpr std::size_t kRiffHeader = 12;
  reader.Seek(0);
  const unsigned char* riff = reader.Peek(kRiffHeader);
  if (riff != nullptr && StartsWith(riff, "RIFF")) return ForeignRiffForm(riff);
  for (const ForeignSignature& signature : kForeignSignatures) {
    reader.Seek(0);
    const unsigned char* bytes = reader.Peek(signature.offset + signature.magic.size());
    if (bytes != nullptr && StartsWith(bytes + signature.offset, signature.magic)) {
      return std::string(signature.format);
    }
  }
  return std::nullopt;
}

Content ProbeContent(BufferedReader& reader) {
  if (IsIsoMediaFile(reader)) return Content::kIsoMedia;
  switch (OggStreamOf(reader)) {
    case OggStream::kOpus:
      return Content::kOggOpus;
    case OggStream::kOther:
      return Content::kOggVorbis;
    case OggStream::kNone:
      break;
  }
  if (StartsAsFlac(reader)) return Content::kFlac;
  if (IsSndfileContent(reader)) return Content::kSndfile;
  if (StartsWithAdtsFrames(reader)) return Content::kAdts;
  if (HasMpegFrames(reader) || StartsWithMpegHeader(reader)) return Content::kMpeg;
  if (HasFlacFrames(reader)) return Content::kFlac;
  return Content::kUnknown;
}

}  // namespace audio
