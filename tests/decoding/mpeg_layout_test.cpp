// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "audio/access/buffered_reader.h"
#include "audio/access/file.h"
#include "audio/decoder/tags.h"
#include "audio/decoders/mpeg/mpeg_header.h"
#include "audio/decoders/mpeg/mpeg_index.h"
#include "audio/decoding/content_probe.h"
#include "test_files.h"

namespace {

using decoding_test::Fixture;
using decoding_test::TestDirectory;
using fixtures::FixtureRecipe;
using fixtures::Format;

// Each format, rate and channel count gets a file name of its own, with 20 seconds of frames: at
// 44100 Hz and 1152 samples a frame, about 765 frames.
std::string EncodedFile(Format format, unsigned rate, unsigned channels) {
  FixtureRecipe recipe;
  recipe.format = format;
  recipe.rate = rate;
  recipe.channels = channels;
  recipe.frames = 20 * std::uint64_t{rate};
  return Fixture("layout_" + std::to_string(static_cast<int>(format)) + "_" + std::to_string(rate) +
                     "_" + std::to_string(channels) + ".mp3",
                 recipe);
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = TestDirectory() + "/" + name;
  fixtures::WriteBytes(path, bytes);
  return path;
}

// The first frame of audio: past the Xing or Info frame, when there is one.
std::uint64_t FirstAudioFrame(const std::string& bytes) {
  // The bytes must begin with a frame header. When that first frame holds a Xing or Info tag, the
  // audio starts one frame in, at its `frameBytes`; otherwise it starts at 0.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto header = audio::ParseMpegHeader(data);
  return header && audio::ParseXingTag(data, *header) ? header->frameBytes : 0;
}

std::optional<audio::MpegConstantLayout> LayoutOf(const std::string& path, const audio::File& file,
                                                  audio::BufferedReader& reader) {
  // The file is read whole a second time only to find where its audio starts. `Learn` gets that
  // start and the file's size, and returns nothing when it cannot vouch for one layout.
  return audio::MpegConstantLayout::Learn(reader, FirstAudioFrame(fixtures::ReadBytes(path)),
                                          file.Size());
}

struct EncodingCase {
  const char* name;
  unsigned rate;
  unsigned channels;
};

// A padding cycle of 49 frames, MPEG 2 at half the rate, no padding at all.
constexpr std::array<EncodingCase, 3> kConstantBitrates = {{
    {"44100_stereo", 44100, 2},
    {"22050_mono", 22050, 1},
    {"48000_stereo", 48000, 2},
}};

TEST(MpegConstantLayout, PutsEveryFrameWhereTheScanFindsIt) {
  for (const EncodingCase& encoding : kConstantBitrates) {
    SCOPED_TRACE(encoding.name);
    const std::string path = EncodedFile(Format::kMp3Cbr, encoding.rate, encoding.channels);
    const audio::File file = audio::File::OpenRegular(path);
    audio::BufferedReader reader(file);
    const auto layout = LayoutOf(path, file, reader);
    ASSERT_TRUE(layout.has_value());
    // The scan walks the same file header by header from the same start. It is the reference that
    // each offset the layout computes must match.
    audio::MpegFrameScanner scanner(reader, FirstAudioFrame(fixtures::ReadBytes(path)), 1);
    scanner.ScanTo(std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(scanner.Finished());
    ASSERT_FALSE(scanner.Broken());
    const audio::MpegFrameIndex& scanned = scanner.Index();
    EXPECT_EQ(layout->Frames(), scanned.frames);
    for (std::uint64_t frame = 0; frame < scanned.frames; ++frame) {
      ASSERT_EQ(layout->Offset(frame), static_cast<std::uint64_t>(scanned.offsets[frame]))
          << "frame " << frame;
    }
    // The last 20 frames lie near the end of the file, where a layout learnt from its size would
    // first go wrong. 20 seconds always gives far more than 20 frames, so the subtraction cannot
    // wrap.
    EXPECT_TRUE(layout->Holds(reader, scanned.frames - 20, scanned.frames - 1));
  }
}

// The offset of frame `frame` of the bytes of an MP3 (counted from its
// first frame of audio).
std::size_t FrameOffset(const std::string& bytes, std::uint64_t frame) {
  // Each step reads the header at the current offset, so every frame before `frame` must parse. A
  // frame that does not parse leaves the optional empty and it is dereferenced anyway.
  std::size_t offset = FirstAudioFrame(bytes);
  for (std::uint64_t count = 0; count < frame; ++count) {
    offset += audio::ParseMpegHeader(reinterpret_cast<const unsigned char*>(bytes.data() + offset))
                  ->frameBytes;
  }
  return offset;
}

std::string ConstantBitrateBytes() {
  return fixtures::ReadBytes(EncodedFile(Format::kMp3Cbr, 44100, 2));
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string RandomBytes(std::size_t count) {
  std::mt19937 generator(5);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFFu);
  return bytes;
}

struct RefusedCase {
  const char* name;
  std::function<std::string()> bytes;
};

// Streams that do not keep to one layout, or whose end or Info frame says
// otherwise: each goes to the scan.
const std::array<RefusedCase, 6> kRefused = {{
    {"variable_bitrate",
     [] { return fixtures::ReadBytes(EncodedFile(Format::kMp3Vbr, 44100, 2)); }},
    {"cut_inside_its_last_frame",
     [] {
       const std::string bytes = ConstantBitrateBytes();
       return bytes.substr(0, bytes.size() - 100);
     }},
    {"garbage_after_it", [] { return ConstantBitrateBytes() + RandomBytes(3000); }},
    {"info_frame_counting_one_frame_more",
     [] {
       std::string bytes = ConstantBitrateBytes();
       // Past "Info" come four bytes of flags, then the frame count as four big-endian bytes. Byte
       // +3 is its lowest byte.
       const std::size_t frames = bytes.find("Info") + 8;  // After the tag's name and flags.
       bytes[frames + 3] = static_cast<char>(bytes[frames + 3] + 1);
       return bytes;
     }},
    {"padding_off_its_cycle_early_on",
     [] {
       std::string bytes = ConstantBitrateBytes();
       // Byte 2 of a header holds the bitrate index in its high nibble and the padding bit at
       // 0x02. Frame 60's length is left unchanged, so only its padding flag breaks the cycle.
       bytes[FrameOffset(bytes, 60) + 2] ^=
           0x02;  // The padding bit, the frame's bytes as they are.
       return bytes;
     }},
    {"another_bitrate_early_on",
     [] {
       std::string bytes = ConstantBitrateBytes();
       // 0x10 flips the lowest bit of the bitrate index, so frame 70 claims another bitrate while
       // keeping its old length.
       bytes[FrameOffset(bytes, 70) + 2] ^= 0x10;
       return bytes;
     }},
}};

TEST(MpegConstantLayout, RefusesWhatItCannotVouchFor) {
  for (const RefusedCase& refused : kRefused) {
    SCOPED_TRACE(refused.name);
    const std::string path =
        WriteFile(std::string("refused_") + refused.name + ".mp3", refused.bytes());
    const audio::File file = audio::File::OpenRegular(path);
    audio::BufferedReader reader(file);
    EXPECT_FALSE(LayoutOf(path, file, reader).has_value());
  }
}

// Damage deep inside does not show at the start or the end: the frames
// at a seek's target are checked before the library is sent there.
TEST(MpegConstantLayout, HoldsOnlyWhereTheFramesAreWhereItPutsThem) {
  std::string bytes = ConstantBitrateBytes();
  // Zeroing the four header bytes of frame 400 keeps every offset the same but stops that header
  // from parsing. Ranges 390 to 410 include it; 300 to 320 and 401 to 420 do not.
  bytes.replace(FrameOffset(bytes, 400), 4, 4, '\0');
  const std::string path = WriteFile("damaged_deep.mp3", bytes);
  const audio::File file = audio::File::OpenRegular(path);
  audio::BufferedReader reader(file);
  const auto layout = LayoutOf(path, file, reader);
  ASSERT_TRUE(layout.has_value());
  EXPECT_FALSE(layout->Holds(reader, 390, 410));
  EXPECT_TRUE(layout->Holds(reader, 300, 320));
  EXPECT_TRUE(layout->Holds(reader, 401, 420));
}

// An ID3v1 tag is 128 bytes: "TAG" and 125 more.
std::string Id3v1() { return "TAG" + std::string(125, 'x'); }

std::string LittleEndian(std::uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<char>((value >> shift) & 0xFFu));
  return bytes;
}

// An APE tag of `items` bytes of items, its header before them when
// `header` is set; `claimed` overrides the size its footer gives.
std::string Ape(std::size_t items, bool header, std::uint32_t claimed = 0) {
  // The size counts the items and the 32-byte footer but not the header: Ape(500, false) claims
  // 532.
  const auto size = claimed != 0 ? claimed : static_cast<std::uint32_t>(items + 32);
  const auto part = [&](std::uint32_t flags) {
    // Each part is 32 bytes: the 8-byte magic, four little-endian words (version 2000, size, one
    // item, flags) and 8 zero bytes.
    return "APETAGEX" + LittleEndian(2000) + LittleEndian(size) + LittleEndian(1) +
           LittleEndian(flags) + std::string(8, '\0');
  };
  constexpr std::uint32_t kHasHeader = 1u << 31;
  constexpr std::uint32_t kIsHeader = 1u << 29;
  // The header carries both flags; the footer carries only "has header".
  return (header ? part(kHasHeader | kIsHeader) : "") + std::string(items, '\xFF') +
         part(header ? kHasHeader : 0);
}

std::string Lyrics3() {
  const std::string body = "LYRICSBEGININD00002" + std::string(2, '1');
  const std::string size = std::to_string(body.size());
  // The body's length is written as six decimal digits before "LYRICS200": 21 bytes gives
  // "000021".
  return body + std::string(6 - size.size(), '0') + size + "LYRICS200";
}

std::string Id3v2WithFooter() {
  // After "ID3" come version 4, revision 0, flags 0x10 (footer present) and a synchsafe size. The
  // "3DI" footer repeats the same ten bytes.
  const std::string header("\x04\x00\x10\x00\x00\x00\x40", 7);  // 64 bytes of body
  return "ID3" + header + std::string(64, '\0') + "3DI" + header;
}

struct TrailerCase {
  const char* name;
  std::string trailer;
  std::uint64_t audio_start;  // The floor given.
  std::uint64_t expected;     // Where the tags begin; the file's size is 1000 + the trailer.
};

// "ape_claiming_more_than_the_file": the 42-byte APE tag cannot reach back 1,000,000 bytes, so
// only the 128-byte ID3v1 counts and the tags start at 1000 + 42. "ape_reaching_before_the_audio":
// its 532 bytes would start at 1000, below the floor of 1100, so it is refused and the tags start
// at the file's end, 1532.
const std::array<TrailerCase, 9> kTrailers = {{
    {"none", "", 0, 1000},
    {"id3v1", Id3v1(), 0, 1000},
    {"ape_with_header_then_id3v1", Ape(3000, true) + Id3v1(), 0, 1000},
    {"ape_without_header", Ape(500, false), 0, 1000},
    {"lyrics3_then_id3v1", Lyrics3() + Id3v1(), 0, 1000},
    {"id3v2_with_footer", Id3v2WithFooter(), 0, 1000},
    {"several_in_a_row", Id3v2WithFooter() + Ape(10, false) + Lyrics3() + Id3v1(), 0, 1000},
    {"ape_claiming_more_than_the_file", Ape(10, false, 1'000'000) + Id3v1(), 0, 1042},
    {"ape_reaching_before_the_audio", Ape(500, false), 1100, 1532},
}};

TEST(TrailingTags, BeginWhereTheirFootersSay) {
  for (const TrailerCase& trailer : kTrailers) {
    SCOPED_TRACE(trailer.name);
    const std::string path =
        WriteFile(std::string("trailer_") + trailer.name, std::string(1000, 'a') + trailer.trailer);
    // The expected value is a byte offset into the file. 1000 means every byte of the trailer was
    // recognised as a tag.
    EXPECT_EQ(audio::TrailingTagsStart(audio::File::OpenRegular(path), trailer.audio_start),
              trailer.expected);
  }
}

}  // namespace
