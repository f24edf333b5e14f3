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

#include "audio/decoder/decoder.h"
#include "audio/decoder/decoder_base.h"
#include "audio/decoding/decoder_choice.h"
#include "id3_tag.h"
#include "reference.h"
#include "test_files.h"

namespace {

using decoding_test::Fixture;
using decoding_test::OpenError;
using decoding_test::ReadToEnd;
using decoding_test::TestDirectory;
using fixtures::Format;

constexpr std::uint64_t kSignalFrames = 4 * 44100;

std::string FixtureOf(Format format, const std::string& name) {
  fixtures::FixtureRecipe recipe;
  recipe.format = format;
  recipe.rate = format == Format::kOpus ? 48000 : 44100;
  recipe.frames = kSignalFrames * recipe.rate / 44100;
  return Fixture(name, recipe);
}

std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFFu);
  return bytes;
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = decoding_test::PathOf(name);
  fixtures::WriteBytes(path, bytes);
  return path;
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
  const char* message = kNoAudio;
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
    {"wavpack", [] { return "wvpk" + RandomBytes(4096, 5); },
     "'%s' is a WavPack file, which this player cannot play"},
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
    EXPECT_EQ(message, Expected(refusal.message, path));
  }
}

struct ForeignCase {
  const char* file;  // Its name; the format is chosen by its extension.
  std::function<void(const std::string& path)> make;
  const char* format;
};

std::string Mp3() { return FixtureOf(Format::kMp3Cbr, "e.mp3"); }
std::string Wav() { return FixtureOf(Format::kWav, "e.wav"); }

std::function<void(const std::string&)> Container(std::function<std::string()> source,
                                                  const char* codec) {
  return [source, codec](const std::string& path) {
    decoding_test::Ffmpeg("-i " + decoding_test::ShellQuoted(source()) + " -c:a " + codec, path);
  };
}

std::function<void(const std::string&)> Picture() {
  return [](const std::string& path) {
    decoding_test::Ffmpeg("-f lavfi -i color=c=red:s=16x16 -frames:v 1", path);
  };
}

std::function<void(const std::string&)> Bytes(std::function<std::string()> bytes) {
  return [bytes](const std::string& path) { fixtures::WriteBytes(path, bytes()); };
}

// Containers and files that are not audio the player reads, made by ffmpeg
// and gzip where they can be: MPEG audio inside a container must not be
// found and played between the container's other bytes.
const std::array<ForeignCase, 12> kForeign = {{
    {"mp3.mkv", Container(Mp3, "copy"), "a Matroska or WebM file"},
    {"opus.webm", Container(Wav, "libopus"), "a Matroska or WebM file"},
    {"mp3.mp4", Container(Mp3, "copy"), "an MP4 file of MP3 audio"},
    {"mp3.avi", Container(Mp3, "copy"), "an AVI file"},
    {"wma.wma", Container(Wav, "wmav2"), "an ASF (Windows Media) file"},
    {"picture.png", Picture(), "a PNG image"},
    {"picture.jpg", Picture(), "a JPEG image"},
    {"wav.wav.gz",
     [](const std::string& path) {
       const std::string wav = path.substr(0, path.size() - 3);
       decoding_test::RunCommand("cp " + decoding_test::ShellQuoted(Wav()) + " " +
                                 decoding_test::ShellQuoted(wav) + " && gzip -f " +
                                 decoding_test::ShellQuoted(wav));
     },
     "a gzip file"},
    {"program.mp3", Bytes([] { return fixtures::ReadBytes("/proc/self/exe").substr(0, 65536); }),
     "an ELF program"},
    {"document.mp3", Bytes([] { return "%PDF-1.4\n" + RandomBytes(4096, 9); }), "a PDF document"},
    {"riff.mp3",
     Bytes([] { return std::string("RIFF\0\0\0\0ABCD", 12) + fixtures::ReadBytes(Mp3()); }),
     "a RIFF file of form 'ABCD'"},
    {"riff-webp.mp3",
     Bytes([] { return std::string("RIFF\0\0\0\0WEBPVP8 ", 16) + RandomBytes(4096, 4); }),
     "a WebP image"},
}};

TEST(DecoderRefuses, ContainersAndFilesThatAreNotAudioByName) {
  for (const ForeignCase& foreign : kForeign) {
    SCOPED_TRACE(foreign.file);
    const std::string path = TestDirectory() + "/foreign-" + foreign.file;
    foreign.make(path);
    std::string message;
    EXPECT_EQ(StandardErrorOf([&] { message = OpenError(path); }), "");
    EXPECT_EQ(message, "'" + path + "' is " + foreign.format + ", which this player cannot play");
  }
}

struct LeadCase {
  const char* name;
  std::string (*lead)();  // Bytes before the MPEG frames.
};

// An MPEG stream plays whatever comes before its frames: tags that hold
// pictures (whose bytes start as PNG or JPEG files do), junk in which the
// signatures of other formats appear past its first byte, a RIFF form that
// holds MPEG audio.
const std::array<LeadCase, 4> kLeads = {{
    {"id3v2_with_a_big_picture", [] { return decoding_test::Id3v2TagWithPicture(300 * 1024); }},
    {"id3v2_with_a_png",
     [] {
       std::string tag = decoding_test::Id3v2TagWithPicture(4096);
       tag.replace(tag.find("\xFF\xD8\xFF"), 8, "\x89PNG\r\n\x1A\n");
       return tag;
     }},
    {"junk_with_signatures",
     [] { return "x\x1A\x45\xDF\xA3 ftypPK\x03\x04%PDF-" + RandomBytes(300, 6); }},
    {"riff_mp3", [] { return std::string("RIFF\0\0\0\0RMP3data\0\0\0\0", 20); }},
}};

TEST(DecoderPlays, MpegWhateverComesBeforeItsFrames) {
  const std::string mp3 = fixtures::ReadBytes(Mp3());
  const std::uint64_t length = audio::OpenDecoder(Mp3())->Length();
  for (const LeadCase& lead : kLeads) {
    SCOPED_TRACE(lead.name);
    const std::string path =
        WriteFile(std::string("lead_") + lead.name + ".mp3", lead.lead() + mp3);
    auto decoder = audio::OpenDecoder(path);
    EXPECT_EQ(decoder->Length(), length);
    EXPECT_EQ(ReadToEnd(*decoder).size(), length * 2);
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

struct DamageCase {
  Format format;
  std::size_t bytes;
};

// MPEG audio is searched for its next frame as far as mpg123 searches
// (longer damage stops decoding there, as the reference tests show).
constexpr std::array<DamageCase, 4> kDamages = {{
    {Format::kMp3Cbr, 400},
    {Format::kMp3Vbr, 400},
    {Format::kOggVorbis, 3000},
    {Format::kFlac, 3000},
}};

// Random bytes over the middle of a file: what decodes plays, the rest is
// skipped, and the stream still ends.
TEST(DecoderDamage, DamagedMiddleIsSkipped) {
  for (const auto& [format, damage] : kDamages) {
    SCOPED_TRACE(static_cast<int>(format));
    std::string bytes = fixtures::ReadBytes(
        FixtureOf(format, "intact_" + std::to_string(static_cast<int>(format))));
    bytes.replace(bytes.size() / 2, damage, RandomBytes(damage, 11));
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

// A library whose signal is frames [0, frames) of a ramp, that stops reading
// at the start of [damageStart, damageEnd) and cannot be positioned inside
// it; with `stuck`, it refuses every seek once reading stopped there, as
// some libraries do after an error.
class DamagedLibrary final : public audio::DecoderBase {
 public:
  struct Layout {
    std::uint64_t frames, damageStart, damageEnd, nominal;
    bool stuck;
  };
  explicit DamagedLibrary(const Layout& layout) : DecoderBase("damaged"), layout_(layout) {}

  static float Sample(std::uint64_t frame) { return static_cast<float>(frame % 1000 + 1) / 1000; }
  unsigned Rate() const override { return 1000; }
  unsigned Channels() const override { return 1; }

 protected:
  bool SeekFrame(std::uint64_t frame) override {
    if (stopped_ && layout_.stuck) return false;
    stopped_ = false;
    position_ = frame;
    return frame < layout_.frames && (frame < layout_.damageStart || frame >= layout_.damageEnd);
  }
  std::size_t ReadFrames(float* buffer, std::size_t frames) override {
    const std::uint64_t end =
        std::min(layout_.frames, position_ < layout_.damageStart ? layout_.damageStart
                                 : position_ < layout_.damageEnd ? position_
                                                                 : layout_.frames);
    const auto got = static_cast<std::size_t>(
        stopped_ || position_ >= end ? 0 : std::min<std::uint64_t>(frames, end - position_));
    for (std::size_t i = 0; i < got; ++i) buffer[i] = Sample(position_ + i);
    position_ += got;
    stopped_ = got == 0 && position_ < layout_.frames;
    return got;
  }
  std::uint64_t NominalLength() override { return layout_.nominal; }
  std::string StopReason() override { return "frame " + std::to_string(position_) + " is damaged"; }

 private:
  Layout layout_;
  std::uint64_t position_ = 0;
  bool stopped_ = false;
};

struct StopCase {
  const char* name;
  DamagedLibrary::Layout layout;
  bool lengthFirst;      // Length asked before reading, as a segment's player does.
  std::uint64_t length;  // The frames reading delivers (and Length says)...
  std::uint64_t damage;  // ...with this many frames of damage read as silence (up to
                         // 1,024 more, the finest step of a skip)...
  const char* stop;      // ...or, if not empty, DecodingStopped with this message
                         // after the frames before the damage.
};

constexpr std::array<StopCase, 6> kStops = {{
    {"damage_that_a_seek_passes", {100000, 40000, 42000, 100000, false}, false, 100000, 2000, ""},
    {"damage_into_the_tail", {100000, 40000, 90000, 100000, false}, false, 100000, 50000, ""},
    {"damage_into_the_tail_length_first",
     {100000, 40000, 90000, 100000, false},
     true,
     100000,
     50000,
     ""},
    {"cut_short", {60000, 100000, 100000, 100000, false}, true, 60000, 0, ""},
    {"damage_to_the_end", {100000, 40000, 100000, 100000, false}, true, 40000, 0, ""},
    {"stuck_after_damage",
     {100000, 40000, 41000, 100000, true},
     true,
     40000,
     0,
     "'damaged' stops decoding at 40.000 s: frame 40000 is damaged"},
}};

// Where a library stops before the end of the signal, the frames after the
// damage play at their own positions, the damage read as silence; where no
// position after it can be reached, every frame before is delivered and then
// DecodingStopped says where and why. Data that simply stop end the signal.
TEST(DecoderDamage, StopsOnlyWhereNothingAfterTheDamageCanBeReached) {
  for (const StopCase& stop : kStops) {
    SCOPED_TRACE(stop.name);
    DamagedLibrary decoder(stop.layout);
    if (stop.lengthFirst) decoder.Length();
    std::vector<float> frames;
    std::string message;
    try {
      std::array<float, 4096> block{};
      while (const std::size_t got = decoder.Read(block.data(), block.size()))
        frames.insert(frames.end(), block.begin(), block.begin() + static_cast<long>(got));
    } catch (const audio::DecodingStopped& error) {
      message = error.what();
    }
    EXPECT_EQ(message, stop.stop);
    EXPECT_EQ(frames.size(), stop.length);
    if (message.empty()) {
      EXPECT_EQ(decoder.Length(), stop.length);
    }
    std::uint64_t silent = 0;
    std::uint64_t wrong = 0;
    for (std::uint64_t frame = 0; frame < frames.size(); ++frame) {
      silent += frames[frame] == 0.0f;
      wrong += frames[frame] != 0.0f && frames[frame] != DamagedLibrary::Sample(frame);
    }
    EXPECT_GE(silent, stop.damage);
    EXPECT_LT(silent, stop.damage + 1024);
    EXPECT_EQ(wrong, 0u);
  }
}

// FLAC damaged from the middle to near the end, past where the length is
// measured from: the frames that survive at the end still play, at their
// positions, as `flac -F` plays them: the signal is as long as the intact
// file's, and its last block (272 frames here, after the frame that the
// damage's last bytes may make unreadable) is the intact file's. (libmpg123
// and libvorbisfile, like mpg123, lose themselves in such damage: their
// signal ends there.)
TEST(DecoderDamage, FramesThatSurviveAtTheEndPlay) {
  const std::string intact = FixtureOf(Format::kFlac, "tail.flac");
  std::string bytes = fixtures::ReadBytes(intact);
  const std::size_t from = bytes.size() * 45 / 100;
  const std::size_t to = bytes.size() * 97 / 100;
  bytes.replace(from, to - from, RandomBytes(to - from, 12));
  const std::string path = WriteFile("damaged_tail.flac", bytes);
  const std::vector<float> expected = ReadToEnd(*audio::OpenDecoder(intact));
  auto decoder = audio::OpenDecoder(path);
  const std::vector<float> decoded = ReadToEnd(*decoder);
  EXPECT_EQ(decoded.size(), expected.size());
  EXPECT_EQ(decoder->Length() * 2, decoded.size());
  constexpr std::size_t kLast = 2 * 256;
  ASSERT_GE(decoded.size(), kLast);
  EXPECT_TRUE(std::equal(decoded.end() - kLast, decoded.end(), expected.end() - kLast));
}
