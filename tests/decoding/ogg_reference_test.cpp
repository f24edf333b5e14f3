// SPDX-License-Identifier: GPL-2.0-or-later
// Ogg files made by oggenc and opusenc, chained by joining them and edited
// page by page, decoded by the player and by oggdec and opusdec: the same
// frames from the same first frame, each link at its own format, and any
// segment the same as the whole decode cut at the same frames.
#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "audio/format/output_format.h"
#include "audio/signal/source.h"
#include "reference.h"
#include "test_files.h"

namespace {

using decoding_test::DecodeParts;
using decoding_test::ExpectSameDecode;
using decoding_test::HasProgram;
using decoding_test::LargestDifference;
using decoding_test::PathOf;
using decoding_test::ReadToEnd;
using decoding_test::ReadWav;
using decoding_test::RunCommand;
using decoding_test::ShellQuoted;
using decoding_test::Signal;

enum class Codec { kVorbis, kOpus };

// oggdec writes 16-bit samples: the player's floats differ by the rounding.
constexpr double kSixteenBitRounding = 1.0 / 32768;

bool HasTools() {
  return HasProgram("sox") && HasProgram("oggenc") && HasProgram("oggdec") &&
         HasProgram("opusenc") && HasProgram("opusdec");
}

// `seconds` of a sweep and noise made by sox as 16-bit WAV, or of `synth`.
std::string Wav(const std::string& name, unsigned rate, unsigned channels, double seconds,
                const std::string& synth = "sine 200-2000 brownnoise") {
  const std::string path = PathOf(name + ".wav");
  RunCommand("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " +
             ShellQuoted(path) + " synth " + std::to_string(seconds) + " " + synth + " vol 0.5");
  return path;
}

std::string Encode(Codec codec, const std::string& wav, const std::string& name) {
  const std::string path = PathOf(name);
  RunCommand(codec == Codec::kVorbis
                 ? "oggenc -Q -o " + ShellQuoted(path) + " " + ShellQuoted(wav)
                 : "opusenc --quiet " + ShellQuoted(wav) + " " + ShellQuoted(path));
  return path;
}

// What the format's own decoder makes of `path`: oggdec's 16-bit WAV, or
// opusdec's at 48 kHz as floats, undithered.
Signal Reference(Codec codec, const std::string& path) {
  const std::string wav = path + ".reference.wav";
  RunCommand(codec == Codec::kVorbis ? "oggdec -Q -o " + ShellQuoted(wav) + " " + ShellQuoted(path)
                                     : "opusdec --quiet --rate 48000 --float --no-dither " +
                                           ShellQuoted(path) + " " + ShellQuoted(wav));
  return ReadWav(wav);
}

double Tolerance(Codec codec) { return codec == Codec::kVorbis ? kSixteenBitRounding : 0.0; }

std::vector<float> Slice(const std::vector<float>& samples, std::uint64_t first,
                         std::uint64_t frames, unsigned channels) {
  const auto begin = static_cast<long>(std::min<std::uint64_t>(first * channels, samples.size()));
  const auto end =
      static_cast<long>(std::min<std::uint64_t>((first + frames) * channels, samples.size()));
  return {samples.begin() + begin, samples.begin() + end};
}

// Up to `frames` output frames of `path` through the player's source from
// output frame `first` on.
std::vector<float> SourceFrames(const std::string& path, std::uint64_t first,
                                std::uint64_t frames) {
  audio::Source source(audio::OpenDecoder(path));
  if (first > 0) source.Seek(first);
  std::vector<float> samples;
  std::vector<float> block(4096 * audio::kOutputChannels);
  while (samples.size() < frames * audio::kOutputChannels) {
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(4096, frames - samples.size() / audio::kOutputChannels));
    const std::size_t got = source.Read(block.data(), wanted);
    if (got == 0) break;
    samples.insert(samples.end(), block.begin(),
                   block.begin() + static_cast<long>(got * audio::kOutputChannels));
  }
  return samples;
}

// libsoxr started afresh after a seek differs from a conversion from the
// start by rounding only (as Source's own tests find).
constexpr double kResamplerSeekRounding = 1e-5;

// Seeks then reads give the whole decode cut at the same frames: in each
// part at the file's own rate within `tolerance` (0: sample for sample),
// and through the source at the output rate, across parts.
void ExpectSegmentsOfTheWholeDecode(const std::string& path, double tolerance = 0) {
  auto decoder = audio::OpenDecoder(path);
  bool resampled = false;
  for (std::size_t part = 0; part < decoder->PartCount(); ++part) {
    SCOPED_TRACE("part " + std::to_string(part));
    decoder->SelectPart(part);
    resampled = resampled || decoder->Rate() != audio::kOutputRate;
    const std::vector<float> whole = ReadToEnd(*decoder);
    const unsigned channels = decoder->Channels();
    const std::uint64_t length = decoder->Length();
    ASSERT_EQ(whole.size(), length * channels);
    for (const std::uint64_t first : {length / 3, length * 2 / 3 + 5, length - 100}) {
      SCOPED_TRACE("frame " + std::to_string(first));
      // A decoder just opened, which has read nothing before the seek.
      auto fresh = audio::OpenDecoder(path);
      fresh->SelectPart(part);
      fresh->Seek(first);
      EXPECT_LE(LargestDifference(ReadToEnd(*fresh), Slice(whole, first, length, channels)),
                tolerance);
      EXPECT_EQ(fresh->Length(), length);
      decoder->Seek(first);
      EXPECT_LE(LargestDifference(ReadToEnd(*decoder), Slice(whole, first, length, channels)),
                tolerance);
    }
  }
  const double output_tolerance = resampled ? std::max(tolerance, kResamplerSeekRounding) : 0;
  const std::vector<float> whole = SourceFrames(path, 0, UINT64_MAX);
  const std::uint64_t length = whole.size() / audio::kOutputChannels;
  for (const std::uint64_t first : {length / 5, length / 2 - 3, length * 3 / 4 + 17}) {
    SCOPED_TRACE("output frame " + std::to_string(first));
    EXPECT_LE(LargestDifference(SourceFrames(path, first, 30000),
                                Slice(whole, first, 30000, audio::kOutputChannels)),
              output_tolerance);
  }
}

// oggdec (vorbis-tools 1.4.2) writes 5.1 as front left, front right,
// centre, back right, LFE, back left: it turns Vorbis's order into WAV's by
// the inverse of the permutation. The WAV position each of its channels
// comes from, so that every channel is compared with its own.
constexpr std::array<unsigned, 6> kOggdecChannelAtWavPosition = {0, 1, 2, 4, 5, 3};

Signal InWavOrder(Codec codec, const Signal& reference) {
  if (codec != Codec::kVorbis || reference.channels != 6) return reference;
  const Signal& oggdec = reference;
  Signal signal = oggdec;
  for (std::size_t frame = 0; frame < signal.Frames(); ++frame) {
    for (unsigned position = 0; position < 6; ++position)
      signal.samples[frame * 6 + position] =
          oggdec.samples[frame * 6 + kOggdecChannelAtWavPosition[position]];
  }
  return signal;
}

// After a seek, libopusfile decodes from far enough back that CELT's
// state is what it is in a decode from the start, to the last bit; SILK's
// may take seconds to become so (its gains are coded against the frame
// before), and differs slightly until then.
constexpr double kSilkSeekDifference = 0.01;

struct FileCase {
  const char* name;
  Codec codec;
  unsigned rate;
  unsigned channels;
  double segmentTolerance;
};

constexpr std::array<FileCase, 6> kFiles = {{
    {"vorbis_44k_stereo", Codec::kVorbis, 44100, 2, 0},
    {"vorbis_22k_mono", Codec::kVorbis, 22050, 1, 0},
    {"vorbis_48k_5_1", Codec::kVorbis, 48000, 6, 0},
    {"opus_stereo", Codec::kOpus, 48000, 2, 0},
    {"opus_mono_from_16k", Codec::kOpus, 16000, 1, kSilkSeekDifference},
    {"opus_5_1", Codec::kOpus, 48000, 6, 0},
}};

TEST(OggReference, FilesDecodeAsTheirOwnDecoderDecodesThem) {
  if (!HasTools()) GTEST_SKIP() << "sox, vorbis-tools or opus-tools missing";
  for (const FileCase& file : kFiles) {
    SCOPED_TRACE(file.name);
    const std::string path =
        Encode(file.codec, Wav(file.name, file.rate, file.channels, 3), file.name);
    const auto parts = DecodeParts(path);
    ASSERT_EQ(parts.size(), 1u);
    ExpectSameDecode(parts[0], InWavOrder(file.codec, Reference(file.codec, path)),
                     Tolerance(file.codec));
    ExpectSegmentsOfTheWholeDecode(path, file.segmentTolerance);
  }
}

struct Link {
  unsigned rate;
  unsigned channels;
  double seconds;
};

struct ChainCase {
  const char* name;
  Codec codec;
  std::vector<Link> links;
  std::size_t parts;
};

// Joined files: links of one format play as one part, as the reference
// decoder plays the chain; a link of another format starts a part of its
// own, which plays as the reference decoder plays that link alone.
const std::array<ChainCase, 5> kChains = {{
    {"vorbis_same_format", Codec::kVorbis, {{44100, 2, 2}, {44100, 2, 1.5}}, 1},
    // A link whose audio fits in one page (libvorbisfile, just opened, plays
    // from the next link).
    {"vorbis_one_page_link_first", Codec::kVorbis, {{8000, 1, 0.3}, {11025, 2, 1}}, 2},
    {"vorbis_then_22k_mono", Codec::kVorbis, {{44100, 2, 2}, {22050, 1, 1.5}, {22050, 1, 1}}, 2},
    {"opus_same_format", Codec::kOpus, {{48000, 2, 2}, {48000, 2, 2}}, 1},
    {"opus_then_mono", Codec::kOpus, {{48000, 2, 2}, {48000, 1, 1.5}, {48000, 2, 1}}, 3},
}};

TEST(OggReference, ChainsPlayLinkAfterLink) {
  if (!HasTools()) GTEST_SKIP() << "sox, vorbis-tools or opus-tools missing";
  for (const ChainCase& chain : kChains) {
    SCOPED_TRACE(chain.name);
    std::string bytes;
    std::vector<std::string> links;
    for (std::size_t link = 0; link < chain.links.size(); ++link) {
      const std::string name = std::string(chain.name) + "_link" + std::to_string(link);
      const Link& format = chain.links[link];
      links.push_back(Encode(chain.codec,
                             Wav(name, format.rate, format.channels, format.seconds,
                                 "sine " + std::to_string(300 + 200 * link) + " brownnoise"),
                             name));
      bytes += fixtures::ReadBytes(links.back());
    }
    const std::string path = PathOf(chain.name);
    fixtures::WriteBytes(path, bytes);
    const auto parts = DecodeParts(path);
    ASSERT_EQ(parts.size(), chain.parts);
    if (chain.parts == 1) {
      ExpectSameDecode(parts[0], Reference(chain.codec, path), Tolerance(chain.codec));
    } else {
      // Each part, one link of these, against that link decoded alone:
      // consecutive links of one format are joined as the part joins them.
      std::size_t link = 0;
      for (const Signal& part : parts) {
        Signal reference = Reference(chain.codec, links[link]);
        for (++link; link < links.size() && chain.links[link].channels == part.channels &&
                     chain.links[link].rate == chain.links[link - 1].rate;
             ++link) {
          const Signal next = Reference(chain.codec, links[link]);
          reference.samples.insert(reference.samples.end(), next.samples.begin(),
                                   next.samples.end());
        }
        ExpectSameDecode(part, reference, Tolerance(chain.codec));
      }
    }
    ExpectSegmentsOfTheWholeDecode(path);
  }
}

// --- Granule positions edited page by page -------------------------------

// The pages of an Ogg file, each whole (header and body).
std::vector<std::string> Pages(const std::string& bytes) {
  std::vector<std::string> pages;
  std::size_t offset = 0;
  while (offset + 27 <= bytes.size() && bytes.compare(offset, 4, "OggS") == 0) {
    const auto segments = static_cast<unsigned char>(bytes[offset + 26]);
    std::size_t body = 0;
    for (std::size_t segment = 0; segment < segments; ++segment)
      body += static_cast<unsigned char>(bytes[offset + 27 + segment]);
    const std::size_t size = 27 + segments + body;
    pages.push_back(bytes.substr(offset, size));
    offset += size;
  }
  return pages;
}

std::int64_t GranuleOf(const std::string& page) {
  std::uint64_t granule = 0;
  for (int byte = 7; byte >= 0; --byte)
    granule = (granule << 8) | static_cast<unsigned char>(page[6 + static_cast<std::size_t>(byte)]);
  return static_cast<std::int64_t>(granule);
}

// Sets the page's CRC (libogg's own) for its bytes as they are.
void SetChecksum(std::string& page) {
  const auto header = static_cast<long>(27 + static_cast<unsigned char>(page[26]));
  ogg_page view{reinterpret_cast<unsigned char*>(page.data()), header,
                reinterpret_cast<unsigned char*>(page.data()) + header,
                static_cast<long>(page.size()) - header};
  ogg_page_checksum_set(&view);
}

// Sets the page's granule position and its CRC again.
void SetGranule(std::string& page, std::int64_t granule) {
  for (std::size_t byte = 0; byte < 8; ++byte)
    page[6 + byte] = static_cast<char>((static_cast<std::uint64_t>(granule) >> (8 * byte)) & 0xFF);
  SetChecksum(page);
}

// Gives the page the serial number of another stream, its CRC right.
void SetOtherSerial(std::string& page) {
  page[14] = static_cast<char>(page[14] ^ 1);
  SetChecksum(page);
}

// Overwrites bytes inside the page's body, its CRC left as it was (wrong).
void Damage(std::string& page) {
  const std::size_t body = 27 + static_cast<unsigned char>(page[26]);
  for (std::size_t byte = body + 10; byte < std::min(page.size(), body + 110); ++byte)
    page[byte] = '\x55';
}

// Adds `shift` to the granule position of every audio page from page
// `first` on (pages 0 to 2 hold the headers).
void ShiftGranules(std::vector<std::string>& pages, std::size_t first, std::int64_t shift) {
  for (std::size_t page = first; page < pages.size(); ++page) {
    if (GranuleOf(pages[page]) != -1) SetGranule(pages[page], GranuleOf(pages[page]) + shift);
  }
}

struct EditCase {
  const char* name;
  std::function<void(std::vector<std::string>&)> edit;
};

const std::array<EditCase, 7> kEdits = {{
    {"jumps_ahead_by_a_minute",
     [](auto& pages) { ShiftGranules(pages, pages.size() / 2, 60 * 44100); }},
    {"jumps_ahead_twice_a_little",
     [](auto& pages) {
       ShiftGranules(pages, pages.size() / 3, 1024);
       ShiftGranules(pages, pages.size() * 2 / 3, 448);
     }},
    {"jumps_back", [](auto& pages) { ShiftGranules(pages, pages.size() / 2, -20000); }},
    {"one_page_far_off",
     [](auto& pages) {
       SetGranule(pages[pages.size() / 2], GranuleOf(pages[pages.size() / 2]) + 5000000);
     }},
    {"pages_missing",
     [](auto& pages) {
       const auto middle = static_cast<long>(pages.size() / 2);
       pages.erase(pages.begin() + middle, pages.begin() + middle + 2);
     }},
    // libvorbisfile skips a page whose CRC fails and one of another stream.
    {"page_damaged", [](auto& pages) { Damage(pages[pages.size() / 2]); }},
    {"page_of_another_stream", [](auto& pages) { SetOtherSerial(pages[pages.size() / 2]); }},
}};

TEST(OggReference, VorbisWithGranuleJumpsAndHolesPlaysAsOggdecPlaysIt) {
  if (!HasTools()) GTEST_SKIP() << "sox, vorbis-tools or opus-tools missing";
  const std::string original =
      fixtures::ReadBytes(Encode(Codec::kVorbis, Wav("edited", 44100, 2, 6), "edited.ogg"));
  for (const EditCase& edit : kEdits) {
    SCOPED_TRACE(edit.name);
    std::vector<std::string> pages = Pages(original);
    ASSERT_GT(pages.size(), 12u);
    edit.edit(pages);
    std::string bytes;
    for (const std::string& page : pages) bytes += page;
    const std::string path = PathOf(std::string(edit.name) + ".ogg");
    fixtures::WriteBytes(path, bytes);
    const auto parts = DecodeParts(path);
    ASSERT_EQ(parts.size(), 1u);
    ExpectSameDecode(parts[0], Reference(Codec::kVorbis, path), kSixteenBitRounding);
    ExpectSegmentsOfTheWholeDecode(path);
  }
}

// A short file whose first audio page is damaged: libvorbisfile's search
// for its start fails there, and oggdec, reading it from its start,
// decodes nothing from the last page alone; the player says it holds no
// audio instead of failing a seek.
TEST(OggReference, VorbisLeftWithItsLastPageAloneHoldsNoAudio) {
  if (!HasTools()) GTEST_SKIP() << "sox, vorbis-tools or opus-tools missing";
  std::vector<std::string> pages =
      Pages(fixtures::ReadBytes(Encode(Codec::kVorbis, Wav("short", 44100, 2, 0.5), "short.ogg")));
  ASSERT_EQ(pages.size(), 4u);  // Two of headers, two of audio.
  Damage(pages[2]);
  std::string bytes;
  for (const std::string& page : pages) bytes += page;
  const std::string path = PathOf("short_damaged.ogg");
  fixtures::WriteBytes(path, bytes);
  // oggdec's WAV of no frames, which holds no audio either.
  EXPECT_THROW(Reference(Codec::kVorbis, path), audio::NoAudio);
  try {
    audio::OpenDecoder(path);
    ADD_FAILURE() << "opened";
  } catch (const audio::NoAudio& error) {
    EXPECT_EQ(std::string(error.what()), "'" + path + "' holds no audio that can be decoded");
  }
}

// --- Channels --------------------------------------------------------------

// The amplitude of the tone of `frequency` in channel `channel` of the
// source's stereo output.
double ToneAmplitude(const std::vector<float>& stereo, unsigned channel, double frequency) {
  double in_phase = 0;
  double quadrature = 0;
  const std::size_t frames = stereo.size() / 2;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(frame) /
                         static_cast<double>(audio::kOutputRate);
    const auto sample = static_cast<double>(stereo[frame * 2 + channel]);
    in_phase += sample * std::cos(phase);
    quadrature += sample * std::sin(phase);
  }
  return 2 * std::hypot(in_phase, quadrature) / static_cast<double>(frames);
}

// Where each channel of 5.1 (in WAV order, as sox writes it) lands in the
// stereo output: the fronts and backs on their side, the centre on both
// alike, the LFE nowhere.
struct Placement {
  double frequency;
  bool left;
  bool right;
};

constexpr std::array<Placement, 6> kSurroundPlacement = {{
    {300, true, false},
    {500, false, true},
    {700, true, true},
    {900, false, false},
    {1100, true, false},
    {1300, false, true},
}};

TEST(OggReference, SurroundChannelsLandWhereTheirNamesSay) {
  if (!HasTools()) GTEST_SKIP() << "sox, vorbis-tools or opus-tools missing";
  std::string synth;
  for (const Placement& channel : kSurroundPlacement)
    synth += "sine " + std::to_string(static_cast<int>(channel.frequency)) + " ";
  const std::string wav = Wav("tones_5_1", 48000, 6, 2, synth);
  for (const Codec codec : {Codec::kVorbis, Codec::kOpus}) {
    SCOPED_TRACE(codec == Codec::kVorbis ? "vorbis" : "opus");
    const std::string path =
        Encode(codec, wav, codec == Codec::kVorbis ? "tones_5_1.ogg" : "tones_5_1.opus");
    const std::vector<float> stereo = SourceFrames(path, 0, UINT64_MAX);
    const double loudest = ToneAmplitude(stereo, 0, kSurroundPlacement[0].frequency);
    ASSERT_GT(loudest, 0.05);
    for (const Placement& channel : kSurroundPlacement) {
      SCOPED_TRACE(channel.frequency);
      const double left = ToneAmplitude(stereo, 0, channel.frequency);
      const double right = ToneAmplitude(stereo, 1, channel.frequency);
      EXPECT_EQ(left > loudest / 10, channel.left) << left;
      EXPECT_EQ(right > loudest / 10, channel.right) << right;
      if (channel.left && channel.right) {
        EXPECT_NEAR(left / right, 1.0, 0.05);
      }
    }
  }
}

}  // namespace
