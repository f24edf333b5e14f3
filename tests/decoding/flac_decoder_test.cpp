// SPDX-License-Identifier: GPL-2.0-or-later
// What the FLAC decoder does where `flac -d` has no answer to compare with:
// a format change it was not told of, a corrupt header, FLAC after tags,
// Ogg FLAC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "flac_files.h"
#include "id3_tag.h"
#include "reference.h"
#include "test_files.h"

namespace {

using decoding_test::Bytes;
using decoding_test::DecodeOwn;
using decoding_test::EncodeFlac;
using decoding_test::FirstFrameOffset;
using decoding_test::FlacDecode;
using decoding_test::HasProgram;
using decoding_test::HeaderCrc;
using decoding_test::PathOf;
using decoding_test::ReadBytes;
using decoding_test::ReadToEnd;
using decoding_test::RunCommand;
using decoding_test::SetTotalSamples;
using decoding_test::ShellQuoted;
using decoding_test::Signal;
using decoding_test::WriteBytes;

constexpr std::size_t kBlock = 4096;  // flac's block size at 44.1 kHz.

// The frames of `flac` after its header.
Bytes FramesOf(const std::string& flac) {
  const Bytes bytes = ReadBytes(flac);
  return Bytes(bytes.begin() + static_cast<long>(FirstFrameOffset(bytes)), bytes.end());
}

// The header of frame `number` of a fixed-block 44.1-kHz stream: sync,
// block size and rate codes, channels and depth, the number in one byte, and
// its CRC-8 (six bytes in all).
std::size_t FrameHeaderOffset(const Bytes& flac, unsigned number) {
  for (std::size_t offset = FirstFrameOffset(flac); offset + 6 < flac.size(); ++offset) {
    if (static_cast<unsigned char>(flac[offset]) == 0xFF &&
        static_cast<unsigned char>(flac[offset + 1]) == 0xF8 &&
        static_cast<unsigned char>(flac[offset + 4]) == number &&
        HeaderCrc(flac, offset, 5) == static_cast<unsigned char>(flac[offset + 5])) {
      return offset;
    }
  }
  throw std::runtime_error("no header of frame " + std::to_string(number));
}

TEST(FlacDecoder, AChannelChangeNoHeaderToldOfStopsWhereItComes) {
  if (!HasProgram("flac")) GTEST_SKIP() << "flac missing";
  // Stereo, then one mono frame, then stereo again; STREAMINFO's total is
  // the last file's, so its last frame ends where STREAMINFO says the stream
  // ends, and the mono frame is too short to be met before reading gets
  // there.
  const std::string first = EncodeFlac("change_first", 16, 44100, 2, 44100);
  const std::string mono = EncodeFlac("change_mono", 16, 44100, 1, kBlock);
  const std::string last = EncodeFlac("change_last", 16, 44100, 2, 10 * 44100);
  Bytes joined = ReadBytes(first);
  SetTotalSamples(joined, 10 * 44100);
  for (const std::string& part : {mono, last}) {
    const Bytes frames = FramesOf(part);
    joined.insert(joined.end(), frames.begin(), frames.end());
  }
  const std::string path = PathOf("change.flac");
  WriteBytes(path, joined);

  auto decoder = audio::OpenDecoder(path);
  EXPECT_EQ(decoder->PartCount(), 1u);
  std::vector<float> buffer(2 * 44100);
  std::size_t read = 0;
  while (read < 44100) {
    const std::size_t got = decoder->Read(buffer.data() + 2 * read, 44100 - read);
    ASSERT_GT(got, 0u);
    read += got;
  }
  EXPECT_EQ(buffer, FlacDecode(first).samples);
  try {
    decoder->Read(buffer.data(), 1);
    FAIL() << "no DecodingStopped";
  } catch (const audio::DecodingStopped& stopped) {
    EXPECT_STREQ(stopped.what(),
                 ("'" + path + "' stops decoding at 1.000 s: the channel count changes from 2 to 1")
                     .c_str());
  }
}

TEST(FlacDecoder, ACorruptFrameWhoseHeaderNamesAnotherChannelCountIsSilence) {
  if (!HasProgram("flac")) GTEST_SKIP() << "flac missing";
  const std::string flac = EncodeFlac("mono_header", 16, 44100, 2, 3 * 44100);
  Bytes bytes = ReadBytes(flac);
  const std::size_t header = FrameHeaderOffset(bytes, 5);
  bytes[header + 3] = static_cast<char>(bytes[header + 3] & 0x0F);  // Mono.
  bytes[header + 5] = static_cast<char>(HeaderCrc(bytes, header, 5));
  const std::string path = PathOf("mono_header_damaged.flac");
  WriteBytes(path, bytes);

  // The corrupt frame, and the next one, whose start its decode passed
  // over, read as silence; every other frame as it was.
  Signal expected = FlacDecode(flac);
  std::fill_n(expected.samples.begin() + 2 * 5 * kBlock, 2 * 2 * kBlock, 0.0f);
  EXPECT_EQ(DecodeOwn(path).samples, expected.samples);
}

TEST(FlacDecoder, FlacAfterAnId3v2TagIsDecoded) {
  if (!HasProgram("flac")) GTEST_SKIP() << "flac missing";
  const std::string flac = EncodeFlac("tagged", 16, 44100, 2, 44100);
  const std::string tag = decoding_test::Id3v2TagWithPicture(5000);
  Bytes bytes(tag.begin(), tag.end());
  const Bytes plain = ReadBytes(flac);
  bytes.insert(bytes.end(), plain.begin(), plain.end());
  const std::string path = PathOf("tagged-id3.flac");
  WriteBytes(path, bytes);
  EXPECT_EQ(DecodeOwn(path).samples, FlacDecode(flac).samples);
}

TEST(FlacDecoder, OggFlacIsRefused) {
  if (!HasProgram("flac")) GTEST_SKIP() << "flac missing";
  const std::string wav = PathOf("ogg-flac.wav");
  decoding_test::WriteWav(wav, 16, 44100, 2, 44100);
  const std::string path = PathOf("ogg-flac.oga");
  RunCommand("flac -s -f --ogg -o " + ShellQuoted(path) + " " + ShellQuoted(wav));
  try {
    audio::OpenDecoder(path);
    FAIL() << "Ogg FLAC opened";
  } catch (const audio::NoAudio& refused) {
    EXPECT_STREQ(refused.what(), ("'" + path + "' holds no audio that can be decoded").c_str());
  }
}

}  // namespace
