// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoder/stored_gain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audio/access/buffered_reader.h"
#include "audio/access/file.h"
#include "audio/decoder/tags.h"
#include "test_files.h"

namespace audio {
namespace {

TEST(StoredGain, ReadsTheFieldsAsTaggersWriteThemAndNothingElse) {
  struct Case {
    const char* comment;
    StoredGain expected;
  };
  // Each comment goes into a fresh StoredGain. For R128 the value is divided by 256 and 5 is
  // added: -2816 / 256 = -11, plus 5 gives -6, and +256 gives 1 + 5 = 6. Every line after "Not
  // levels" must leave both track and album unset.
  const Case cases[] = {
      {"REPLAYGAIN_TRACK_GAIN=-6.50 dB", {{-6.5, {}}, {}}},
      {"replaygain_track_gain= +3.2 DB ", {{3.2, {}}, {}}},
      {"REPLAYGAIN_ALBUM_GAIN=-7", {{}, {-7.0, {}}}},
      {"REPLAYGAIN_TRACK_PEAK=0.988212", {{{}, 0.988212}, {}}},
      {"REPLAYGAIN_ALBUM_PEAK=1.25", {{}, {{}, 1.25}}},
      // Opus: Q7.8 dB relative to -23 LUFS, 5 dB below the ReplayGain reference.
      {"R128_TRACK_GAIN=-2816", {{-6.0, {}}, {}}},
      {"R128_ALBUM_GAIN=+256", {{}, {6.0, {}}}},
      // Not levels.
      {"REPLAYGAIN_TRACK_GAIN=nan dB", {}},
      {"REPLAYGAIN_TRACK_GAIN=1e1", {}},
      {"REPLAYGAIN_TRACK_GAIN=-70 dB", {}},
      {"REPLAYGAIN_TRACK_GAIN=", {}},
      {"REPLAYGAIN_TRACK_GAIN=- 6 dB", {}},
      {"REPLAYGAIN_TRACK_PEAK=0", {}},
      {"REPLAYGAIN_TRACK_PEAK=-0.5", {}},
      {"R128_TRACK_GAIN=-2816.5", {}},
      {"R128_TRACK_GAIN=40000", {}},
      {"REPLAYGAIN_REFERENCE_LOUDNESS=89.0 dB", {}},
      {"REPLAYGAIN_TRACK_GAIN", {}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.comment);
    StoredGain gain;
    TakeGainComment(testCase.comment, gain);
    EXPECT_EQ(gain, testCase.expected);
  }
}

TEST(StoredGain, TheFirstStatedFieldCounts) {
  StoredGain gain;
  // R128 0 gives 0 / 256 + 5 = 5 dB. The later ReplayGain line of -9 must not replace it, even
  // though it comes from a different tagging scheme.
  TakeGainComment("R128_TRACK_GAIN=0", gain);
  TakeGainComment("REPLAYGAIN_TRACK_GAIN=-9 dB", gain);
  EXPECT_EQ(gain.track.decibels, 5.0);
}

// ID3v2 frames and tags, built byte by byte.
std::string BigEndian(std::uint32_t value, bool syncsafe) {
  std::string bytes;
  for (const int shift : {24, 16, 8, 0}) {
    // A syncsafe size keeps 7 bits per byte, shifting by 21, 14, 7 and 0: 300 becomes 00 00 02 2C,
    // because 300 = 2 × 128 + 44.
    const std::uint32_t part = syncsafe ? (value >> (shift / 8 * 7)) & 0x7Fu : (value >> shift);
    bytes.push_back(static_cast<char>(part & 0xFFu));
  }
  return bytes;
}

std::string Frame(int version, const std::string& id, const std::string& body,
                  const std::string& flags = std::string(2, '\0')) {
  // A version 2.2 frame has a three-character id, a three-byte size made by dropping the top byte,
  // and no flag bytes.
  if (version == 2) {
    const auto size = static_cast<std::uint32_t>(body.size());
    return id + BigEndian(size, false).substr(1) + body;
  }
  // Versions 2.3 and 2.4 both use a four-byte size plus two flag bytes, but only 2.4 writes that
  // size syncsafe.
  return id + BigEndian(static_cast<std::uint32_t>(body.size()), version == 4) + flags + body;
}

std::string UserText(int version, const std::string& key, const std::string& value) {
  // The body starts with a zero encoding byte, then the key, a NUL and the value.
  return Frame(version, version == 2 ? "TXX" : "TXXX", std::string(1, '\0') + key + '\0' + value);
}

std::string Tag(int version, const std::string& frames, char flags = 0,
                const std::string& extended = {}) {
  // The 64 zero bytes act as padding after the frames. The header is 10 bytes, with its syncsafe
  // size at offset 6, as the last test relies on.
  const std::string body = extended + frames + std::string(64, '\0');
  return std::string("ID3") + static_cast<char>(version) + '\0' + flags +
         BigEndian(static_cast<std::uint32_t>(body.size()), true) + body;
}

// RVA2's master volume: type 1, an adjustment in 1/512 dB, a 16-bit peak.
std::string RelativeVolume(const std::string& name, int adjustment, std::uint16_t peak) {
  // Channel type 1 is followed by a big-endian signed adjustment and a peak width of 0x10, which
  // is 16 bits: -3072 / 512 = -6 dB, and a peak of 0x4000 is read as 0.5.
  std::string body = name + '\0' + '\x01';
  body.push_back(static_cast<char>((adjustment >> 8) & 0xFF));
  body.push_back(static_cast<char>(adjustment & 0xFF));
  body += '\x10';
  body.push_back(static_cast<char>(peak >> 8));
  body.push_back(static_cast<char>(peak & 0xFF));
  return Frame(4, "RVA2", body);
}

StoredGain GainsOf(const std::string& bytes, std::uint64_t* end = nullptr) {
  const std::string path = decoding_test::TestDirectory() + "/tags.mp3";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is reopened. Each call overwrites the same path, and the 0xAA bytes give the reader data past
  // the tag.
  std::ofstream(path, std::ios::binary) << bytes << std::string(512, '\xAA');
  const File file = File::OpenRegular(path);
  BufferedReader reader(file);
  StoredGain gain = Id3v2Gains(reader);
  if (end) *end = reader.Tell();
  return gain;
}

TEST(Id3v2Gains, ReadsUserTextAndRelativeVolumeFramesPastOtherFrames) {
  // A picture larger than the reader's block before the frames asked for.
  const std::string picture = Frame(3, "APIC", std::string(300'000, '\xFF'));
  const std::string track = UserText(3, "REPLAYGAIN_TRACK_GAIN", "-6.00 dB");
  const std::string peak = UserText(3, "REPLAYGAIN_TRACK_PEAK", "0.5");
  std::uint64_t end = 0;
  const std::string tag = Tag(3, picture + track + peak);
  EXPECT_EQ(GainsOf(tag, &end), (StoredGain{{-6.0, 0.5}, {}}));
  // The reader must stop just past the whole tag, padding included.
  EXPECT_EQ(end, tag.size());

  struct Case {
    const char* what;
    std::string tags;
    StoredGain expected;
  };
  // This is a 2.4 extended header of six bytes: a syncsafe size, one flag byte count and an empty
  // flag byte. Tag flag 0x40 announces it.
  const std::string extended = BigEndian(6, true) + std::string("\x01\x00", 2);
  const Case cases[] = {
      {"RVA2 for the track and the album",
       Tag(4, RelativeVolume("track", -3072, 0x4000) + RelativeVolume("album", 1024, 0x8000)),
       {{-6.0, 0.5}, {2.0, 1.0}}},
      {"TXXX wins over RVA2, which fills the rest",
       Tag(4, RelativeVolume("track", -3072, 0x4000) + UserText(4, "REPLAYGAIN_TRACK_GAIN", "-1")),
       {{-1.0, 0.5}, {}}},
      {"a version 2.4 extended header and a frame's data length indicator",
       Tag(4,
           Frame(4, "TXXX", BigEndian(30, true) + std::string("\0REPLAYGAIN_ALBUM_GAIN\0-2", 25),
                 std::string("\x00\x01", 2)),
           0x40, extended),
       {{}, {-2.0, {}}}},
      {"a compressed frame states nothing",
       Tag(4, Frame(4, "TXXX", std::string("\0REPLAYGAIN_TRACK_GAIN\0-2", 25),
                    std::string("\x00\x09", 2))),
       {}},
      {"version 2.2", Tag(2, UserText(2, "REPLAYGAIN_TRACK_GAIN", "-4")), {{-4.0, {}}, {}}},
      {"a version 2.3 tag unsynchronised whole states nothing",
       Tag(3, UserText(3, "REPLAYGAIN_TRACK_GAIN", "-4"), '\x80'),
       {}},
      {"two tags in a row",
       Tag(3, UserText(3, "REPLAYGAIN_TRACK_GAIN", "-4")) +
           Tag(4, UserText(4, "REPLAYGAIN_ALBUM_GAIN", "-5")),
       {{-4.0, {}}, {-5.0, {}}}},
      {"a frame claiming more than the tag",
       Tag(3,
           Frame(3, "TXXX", "").substr(0, 4) + BigEndian(1u << 30, false) + std::string(2, '\0')),
       {}},
  };
  // Every case rewrites the same file through GainsOf.
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    EXPECT_EQ(GainsOf(testCase.tags), testCase.expected);
  }
}

TEST(Id3v2Gains, ATagClaimingMoreThanTheFileReadsWhatThereIs) {
  std::string tag = Tag(3, UserText(3, "REPLAYGAIN_TRACK_GAIN", "-3"));
  // Bytes 6 to 9 are overwritten with a syncsafe size of 100,000,000, far beyond the bytes
  // actually written.
  tag.replace(6, 4, BigEndian(100'000'000, true));
  std::uint64_t end = 0;
  EXPECT_EQ(GainsOf(tag, &end), (StoredGain{{-3.0, {}}, {}}));
  // The reported end is the 10-byte header plus the claimed size, even though the file ends
  // sooner.
  EXPECT_EQ(end, 10u + 100'000'000u);
}

}  // namespace
}  // namespace audio
