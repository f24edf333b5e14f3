// SPDX-License-Identifier: GPL-2.0-or-later
// MP4 files ffmpeg writes, edited box by box where ffmpeg cannot write
// them so: 64-bit chunk offsets, iTunes' gapless information without an
// edit list; and the files that are refused, each with its line.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "aac_fixtures.h"
#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"

namespace {

using decoding_test::Align;
using decoding_test::DecodeOwn;
using decoding_test::OpenError;
using decoding_test::PathOf;
using decoding_test::ReadToEnd;
using decoding_test::ReadWav;
using decoding_test::ShellQuoted;

constexpr unsigned kRate = 44100;
constexpr std::uint64_t kFrames = 44100 + 2345;

std::string Source() { return aac_test::SourceWav("source", kRate, 2, kFrames); }

std::string Ffmpeg(const std::string& name, const std::string& arguments) {
  const std::string path = PathOf(name);
  decoding_test::Ffmpeg(arguments, path);
  return path;
}

std::string Aac(const std::string& name, const std::string& options = "") {
  return aac_test::EncodeAac(Source(), name, options);
}

std::uint32_t Word(const std::string& bytes, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

std::string WordBytes(std::uint64_t value, int bytes = 4) {
  std::string text;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    text += static_cast<char>((value >> shift) & 0xFFu);
  return text;
}

std::string BoxOf(const std::string& type, const std::string& content) {
  return WordBytes(8 + content.size()) + type + content;
}

// Replaces the box at `path` (from the top level; `meta` is a full box)
// by what `change` makes of it, and grows or shrinks the boxes around it.
// For files whose `moov` comes last, where no chunk offset moves.
void ChangeBox(std::string& file, const std::vector<std::string>& path,
               const std::function<std::string(const std::string&)>& change) {
  std::vector<std::size_t> parents;
  std::size_t offset = 0;
  std::size_t end = file.size();
  for (std::size_t level = 0; level < path.size(); ++level) {
    while (offset + 8 <= end && file.substr(offset + 4, 4) != path[level])
      offset += Word(file, offset);
    ASSERT_LE(offset + 8, end) << "no box " << path[level];
    if (level + 1 == path.size()) break;
    parents.push_back(offset);
    end = offset + Word(file, offset);
    offset += path[level] == "meta" ? std::size_t{12} : std::size_t{8};
  }
  const std::size_t size = Word(file, offset);
  const std::string replacement = change(file.substr(offset, size));
  file.replace(offset, size, replacement);
  for (const std::size_t parent : parents) {
    file.replace(parent, 4, WordBytes(Word(file, parent) + replacement.size() - size));
  }
}

const std::vector<std::string> kSampleTable = {"moov", "trak", "mdia", "minf", "stbl"};

// The chunk offsets as a `co64` box.
std::string WithLongOffsets(const std::string& path) {
  std::string file = fixtures::ReadBytes(path);
  std::vector<std::string> stco = kSampleTable;
  stco.push_back("stco");
  ChangeBox(file, stco, [](const std::string& box) {
    const std::uint32_t count = Word(box, 12);
    std::string content = box.substr(8, 8);
    for (std::uint32_t entry = 0; entry < count; ++entry)
      content += WordBytes(Word(box, 16 + entry * 4), 8);
    return BoxOf("co64", content);
  });
  const std::string changed = path + ".co64.m4a";
  fixtures::WriteBytes(changed, file);
  return changed;
}

// An iTunSMPB item in the file's `ilst`, stating `priming` and `frames`.
std::string WithGaplessInfo(const std::string& path, std::uint64_t priming, std::uint64_t frames) {
  std::string file = fixtures::ReadBytes(path);
  char value[128];
  std::snprintf(value, sizeof value,
                " 00000000 %08llX 00000000 %016llX 00000000 00000000 00000000 00000000",
                static_cast<unsigned long long>(priming), static_cast<unsigned long long>(frames));
  const std::string item =
      BoxOf("----", BoxOf("mean", std::string(4, '\0') + "com.apple.iTunes") +
                        BoxOf("name", std::string(4, '\0') + "iTunSMPB") +
                        BoxOf("data", WordBytes(1) + std::string(4, '\0') + value));
  ChangeBox(file, {"moov", "udta", "meta", "ilst"},
            [&](const std::string& box) { return BoxOf("ilst", box.substr(8) + item); });
  const std::string changed = path + ".smpb.m4a";
  fixtures::WriteBytes(changed, file);
  return changed;
}

// A file without an edit list and no other metadata than an empty `ilst`.
std::string WithoutEditList(const std::string& name) {
  return Aac(name, "-use_editlist 0 -fflags +bitexact -map_metadata -1");
}

struct GaplessCase {
  const char* name;
  std::function<std::string()> make;
  std::int64_t lag;  // Of the decode against the source.
  std::int64_t lengthDifference;
};

// ffmpeg's encoder primes with 1024 frames; a file that states no priming
// is taken to have 2112.
const std::array<GaplessCase, 4> kGapless = {{
    {"edit list, 64-bit chunk offsets", [] { return WithLongOffsets(Aac("co64.m4a")); }, 0, 0},
    {"iTunSMPB", [] { return WithGaplessInfo(WithoutEditList("smpb.m4a"), 1024, kFrames); }, 0, 0},
    {"iTunSMPB stating fewer frames",
     [] { return WithGaplessInfo(WithoutEditList("smpb_short.m4a"), 1024, kFrames - 999); }, 0,
     -999},
    {"no edit list nor iTunSMPB", [] { return WithoutEditList("none.m4a"); }, 1024 - 2112,
     1024 - 2112},
}};

TEST(Mp4File, PrimingAndLengthAsTheFileStatesThem) {
  if (!decoding_test::HasProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const auto reference = ReadWav(Source());
  for (const GaplessCase& gapless : kGapless) {
    SCOPED_TRACE(gapless.name);
    const std::string path = gapless.make();
    const auto own = DecodeOwn(path);
    const auto alignment = Align(own, reference, 3000);
    EXPECT_EQ(alignment.lag, gapless.lag);
    EXPECT_EQ(alignment.lengthDifference, gapless.lengthDifference);
    // A segment from the middle is the whole decode from there.
    auto decoder = audio::OpenDecoder(path);
    decoder->Seek(own.Frames() / 2);
    const std::vector<float> segment = ReadToEnd(*decoder);
    EXPECT_EQ(segment,
              std::vector<float>(own.samples.begin() + static_cast<long>(own.Frames() / 2 * 2),
                                 own.samples.end()));
  }
}

struct RefusalCase {
  const char* name;
  const char* arguments;  // ffmpeg's, after the source.
  const char* what;       // The file, as the refusal names it.
};

constexpr std::array<RefusalCase, 5> kRefusals = {{
    {"alac.m4a", "-map 0:a -c:a alac", "an MP4 file of ALAC (Apple Lossless) audio"},
    {"encrypted.m4a",
     "-map 0:a -c:a aac -encryption_scheme cenc-aes-ctr -encryption_key "
     "00112233445566778899aabbccddeeff "
     "-encryption_kid 00112233445566778899aabbccddeeff",
     "an MP4 file of encrypted audio"},
    {"fragmented.m4a", "-map 0:a -c:a aac -movflags frag_keyframe+empty_moov",
     "a fragmented MP4 file"},
    {"mp3.mp4", "-map 0:a -c:a libmp3lame", "an MP4 file of MP3 audio"},
    {"video.mp4", "-map 1:v -c:v mpeg4 -frames:v 1", "an MP4 file with no audio track"},
}};

TEST(Mp4File, RefusesWhatIsNotAacWithOneLine) {
  if (!decoding_test::HasProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  for (const RefusalCase& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    const std::string path =
        Ffmpeg(refusal.name, "-i " + ShellQuoted(Source()) + " -f lavfi -i color=c=red:s=16x16 " +
                                 refusal.arguments);
    EXPECT_EQ(OpenError(path),
              "'" + path + "' is " + refusal.what + ", which this player cannot play");
  }
}

TEST(Mp4File, ACutFileEndsWhereItsDataEnd) {
  if (!decoding_test::HasProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const std::string whole = fixtures::ReadBytes(Aac("whole.m4a", "-movflags +faststart"));
  // Cut inside the media data: the table promises packets the file lacks.
  const std::string cut = PathOf("cut.m4a");
  fixtures::WriteBytes(cut, whole.substr(0, whole.size() * 2 / 3));
  auto decoder = audio::OpenDecoder(cut);
  std::vector<float> block(4096 * decoder->Channels());
  std::uint64_t read = 0;
  try {
    while (const std::size_t got = decoder->Read(block.data(), 4096)) read += got;
    ADD_FAILURE() << "read to the end";
  } catch (const audio::DecodingStopped& stopped) {
    EXPECT_NE(std::string(stopped.what()).find("the file ends inside the packet at byte"),
              std::string::npos)
        << stopped.what();
  }
  EXPECT_GT(read, decoder->Length() / 2);
  // Its media data lost (the movie box came last).
  const std::string moov_lost = PathOf("moov_lost.m4a");
  fixtures::WriteBytes(moov_lost, fixtures::ReadBytes(Aac("moov_last.m4a")).substr(0, 4096));
  EXPECT_EQ(OpenError(moov_lost), "'" + moov_lost + "' holds no audio that can be decoded");
}

}  // namespace
