// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "audio/decoder.h"
#include "test_files.h"

namespace {

using decoding_test::Fixture;
using decoding_test::ReadToEnd;
using decoding_test::TestDirectory;
using fixtures::Format;

constexpr std::uint64_t kSignalFrames = 4 * 44100;

std::string FixtureOf(Format format, const std::string& name) {
  fixtures::FixtureSpec spec;
  spec.format = format;
  spec.rate = format == Format::kOpus ? 48000 : 44100;
  spec.frames = kSignalFrames * spec.rate / 44100;
  return Fixture(name, spec);
}

std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFFu);
  return bytes;
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = TestDirectory() + "/" + name;
  fixtures::WriteBytes(path, bytes);
  return path;
}

std::string OpenError(const std::string& path) {
  try {
    audio::OpenDecoder(path);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(opened)";
}

constexpr const char* kNoAudio = "'%s' holds no audio that can be decoded";

struct RefusalCase {
  const char* name;
  std::function<std::string()> make;  // Returns the path to open.
  const char* message;                // With %s for the path.
};

std::string Expected(const char* message, const std::string& path) {
  std::string text = message;
  text.replace(text.find("%s"), 2, path);
  return text;
}

const std::array<RefusalCase, 11> kRefusals = {{
    {"missing", [] { return TestDirectory() + "/no such file.mp3"; },
     "cannot open '%s': No such file or directory"},
    {"directory", [] { return TestDirectory(); }, "'%s' is not a regular file"},
    {"fifo",
     [] {
       const std::string path = TestDirectory() + "/fifo.mp3";
       ::mkfifo(path.c_str(), 0600);
       return path;
     },
     "'%s' is not a regular file"},
    {"device", [] { return std::string("/dev/null"); }, "'%s' is not a regular file"},
    {"empty", [] { return WriteFile("empty.mp3", ""); }, kNoAudio},
    {"random", [] { return WriteFile("random.mp3", RandomBytes(256 * 1024, 7)); }, kNoAudio},
    {"text", [] { return WriteFile("text.wav", std::string(5000, 'a') + "\n"); }, kNoAudio},
    {"id3_only",
     [] {
       std::string tag("ID3\x03\x00\x00\x00\x00\x02\x00", 10);
       return WriteFile("tags.mp3", tag + std::string(256, '\0'));
     },
     kNoAudio},
    {"id3_claims_more_than_the_file",
     [] {
       std::string tag("ID3\x04\x00\x00\x7F\x7F\x7F\x7F", 10);  // 256 MiB
       return WriteFile("huge_tag.mp3",
                        tag + fixtures::ReadBytes(FixtureOf(Format::kMp3Cbr, "e.mp3")));
     },
     kNoAudio},
    {"wav_header_only",
     [] {
       return WriteFile("header.wav",
                        fixtures::ReadBytes(FixtureOf(Format::kWav, "e.wav")).substr(0, 44));
     },
     kNoAudio},
    {"mp3_cut_in_first_frame",
     [] {
       return WriteFile("cut.mp3",
                        fixtures::ReadBytes(FixtureOf(Format::kMp3Cbr, "e.mp3")).substr(0, 300));
     },
     kNoAudio},
}};

TEST(DecoderRefuses, FilesWithoutAudioWithAClearMessage) {
  for (const RefusalCase& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    const std::string path = refusal.make();
    EXPECT_EQ(OpenError(path), Expected(refusal.message, path));
  }
}

// What the code run by `action` writes to file descriptor 2, where the C
// libraries print.
std::string StandardErrorOf(const std::function<void()>& action) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* capture = std::tmpfile();
  ::dup2(::fileno(capture), 2);
  action();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  std::rewind(capture);
  for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture))
    text.push_back(static_cast<char>(c));
  std::fclose(capture);
  return text;
}

struct QuietCase {
  const char* name;
  std::function<std::string()> bytes;
};

// Content no decoder recognises reaches no library that prints about it
// (libsndfile tries its own mpg123 handle on anything it does not know).
const std::array<QuietCase, 5> kQuietRefusals = {{
    {"mpeg_header_then_zeros",
     [] {
       return fixtures::ReadBytes(FixtureOf(Format::kMp3Cbr, "e.mp3")).substr(0, 4) +
              std::string(16384, '\0');
     }},
    {"random", [] { return RandomBytes(65536, 3); }},
    {"ogg_cut_in_headers",
     [] { return fixtures::ReadBytes(FixtureOf(Format::kOggVorbis, "e.ogg")).substr(0, 120); }},
    {"wavpack", [] { return "wvpk" + RandomBytes(4096, 5); }},
    {"ogg_with_a_damaged_first_packet",
     [] {
       std::string bytes = fixtures::ReadBytes(FixtureOf(Format::kOggVorbis, "e.ogg"));
       bytes[bytes.find("\x01vorbis") + 4] = '`';
       return bytes;
     }},
}};

TEST(DecoderRefuses, WithOnlyItsOwnMessage) {
  for (const QuietCase& refusal : kQuietRefusals) {
    SCOPED_TRACE(refusal.name);
    const std::string path = WriteFile(std::string("quiet_") + refusal.name, refusal.bytes());
    std::string message;
    EXPECT_EQ(StandardErrorOf([&] { message = OpenError(path); }), "");
    EXPECT_EQ(message, Expected(kNoAudio, path));
  }
}

struct CutCase {
  const char* name;
  Format format;
};

constexpr std::array<CutCase, 6> kCuts = {{
    {"wav", Format::kWav},
    {"flac", Format::kFlac},
    {"ogg", Format::kOggVorbis},
    {"opus", Format::kOpus},
    {"mp3_cbr", Format::kMp3Cbr},
    {"mp3_vbr", Format::kMp3Vbr},
}};

// A file cut short (its headers promise more) plays what is left, and its
// length is what is left.
TEST(DecoderDamage, TruncatedFileLengthIsWhatIsLeft) {
  for (const CutCase& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    const std::string bytes =
        fixtures::ReadBytes(FixtureOf(cut.format, std::string("whole_") + cut.name));
    const std::string path =
        WriteFile(std::string("cut_") + cut.name, bytes.substr(0, bytes.size() * 6 / 10));
    auto decoder = audio::OpenDecoder(path);
    const std::uint64_t length = decoder->Length();
    const std::uint64_t rate = decoder->Rate();
    EXPECT_EQ(ReadToEnd(*decoder).size(), length * decoder->Channels());
    EXPECT_GT(length, kSignalFrames * rate / 44100 * 4 / 10);
    EXPECT_LT(length, kSignalFrames * rate / 44100 * 7 / 10);
  }
}

// Random bytes over the middle of a file: what decodes plays, the rest is
// skipped, and the stream still ends.
TEST(DecoderDamage, DamagedMiddleIsSkipped) {
  for (const Format format :
       {Format::kMp3Cbr, Format::kMp3Vbr, Format::kOggVorbis, Format::kFlac}) {
    SCOPED_TRACE(static_cast<int>(format));
    std::string bytes = fixtures::ReadBytes(
        FixtureOf(format, "intact_" + std::to_string(static_cast<int>(format))));
    bytes.replace(bytes.size() / 2, 3000, RandomBytes(3000, 11));
    const std::string path =
        WriteFile("damaged_" + std::to_string(static_cast<int>(format)), bytes);
    auto decoder = audio::OpenDecoder(path);
    const std::uint64_t length = decoder->Length();
    EXPECT_EQ(ReadToEnd(*decoder).size(), length * 2);
    EXPECT_GT(length, kSignalFrames / 3);
    EXPECT_LE(length, kSignalFrames + 4 * 1152);
    decoder->Seek(length - 1000);
    std::vector<float> block(2 * 1000);
    EXPECT_EQ(decoder->Read(block.data(), 1000), 1000u);
  }
}

}  // namespace
