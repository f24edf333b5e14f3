// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/aac/mp4_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <variant>

#include "audio/decoder/decoder.h"

namespace audio {
namespace {

using namespace std::string_view_literals;

std::uint32_t BigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint64_t BigEndian64(const unsigned char* bytes) {
  return (std::uint64_t{BigEndian32(bytes)} << 32) | BigEndian32(bytes + 4);
}

struct Box {
  std::array<char, 4> name{};
  std::uint64_t start = 0;
  std::uint64_t content = 0;  // The first byte after the header.
  std::uint64_t end = 0;
  std::string_view Type() const { return {name.data(), name.size()}; }
};

// The damage that makes a file's boxes unreadable: the caller says NoAudio.
struct DamagedBoxes {};

// The box whose header starts at `offset`, inside a parent that ends at
// `limit`. A box claiming more than its parent holds (a file cut short in
// its media data) ends with the parent.
std::optional<Box> BoxAt(BufferedReader& reader, std::uint64_t offset, std::uint64_t limit) {
  if (offset + 8 > limit) return std::nullopt;
  const unsigned char* header = reader.PeekAt(offset, 16);
  if (header == nullptr) header = reader.PeekAt(offset, 8);
  if (header == nullptr) return std::nullopt;
  Box box;
  std::copy(header + 4, header + 8, box.name.begin());
  box.start = offset;
  box.content = offset + 8;
  std::uint64_t size = BigEndian32(header);
  if (size == 1) {
    if (reader.PeekAt(offset, 16) == nullptr) return std::nullopt;
    size = BigEndian64(header + 8);
    box.content = offset + 16;
  } else if (size == 0) {
    size = limit - offset;
  }
  if (size < box.content - offset) throw DamagedBoxes{};
  box.end = size > limit - offset ? limit : offset + size;
  return box;
}

// Calls `visit` with each child of the bytes [first, end) until it returns true.
template <typename Visit>
void ForEachBox(BufferedReader& reader, std::uint64_t first, std::uint64_t end, Visit visit) {
  std::uint64_t offset = first;
  while (const std::optional<Box> box = BoxAt(reader, offset, end)) {
    if (visit(*box)) return;
    offset = box->end;
  }
}

std::optional<Box> Child(BufferedReader& reader, const Box& parent, std::string_view type,
                         std::uint64_t skip = 0) {
  std::optional<Box> found;
  ForEachBox(reader, parent.content + skip, parent.end, [&](const Box& box) {
    if (box.Type() != type) return false;
    found = box;
    return true;
  });
  return found;
}

std::optional<Box> Path(BufferedReader& reader, const Box& parent,
                        std::initializer_list<std::string_view> types) {
  std::optional<Box> box = parent;
  for (std::string_view type : types) {
    box = Child(reader, *box, type);
    if (!box) return std::nullopt;
  }
  return box;
}

// `bytes` bytes of `box` from `offset` into its content.
const unsigned char* Content(BufferedReader& reader, const Box& box, std::uint64_t offset,
                             std::size_t bytes) {
  if (box.content + offset + bytes > box.end) throw DamagedBoxes{};
  const unsigned char* content = reader.PeekAt(box.content + offset, bytes);
  if (content == nullptr) throw DamagedBoxes{};
  return content;
}

// A table of a full box: its count after the version and flags (and
// `before` more bytes), its entries of `entry_bytes` after the count.
Mp4Table TableOf(BufferedReader& reader, const Box& box, std::uint64_t before,
                 std::uint64_t entry_bytes) {
  Mp4Table table;
  table.entries = BigEndian32(Content(reader, box, 4 + before, 4));
  table.offset = box.content + 8 + before;
  if (table.entries > (box.end - table.offset) / entry_bytes) throw DamagedBoxes{};
  return table;
}

// The length of a descriptor in an `esds` box: up to four bytes of 7 bits.
std::uint64_t DescriptorLength(BufferedReader& reader, std::uint64_t& offset, std::uint64_t end) {
  std::uint64_t length = 0;
  for (int byte = 0; byte < 4; ++byte) {
    if (offset >= end) throw DamagedBoxes{};
    const unsigned char* bytes = reader.PeekAt(offset++, 1);
    if (bytes == nullptr) throw DamagedBoxes{};
    length = (length << 7) | (bytes[0] & 0x7Fu);
    if ((bytes[0] & 0x80u) == 0) break;
  }
  return length;
}

// What an `esds` box holds: the object type and the decoder's configuration.
struct ElementaryStream {
  unsigned objectType = 0;
  std::vector<unsigned char> config;
};

ElementaryStream ReadEsds(BufferedReader& reader, const Box& esds) {
  ElementaryStream stream;
  std::uint64_t offset = esds.content + 4;
  const std::uint64_t end = esds.end;
  // Descriptors by tag: 3 holds 4, which holds 5; each is read in place.
  while (offset < end) {
    const unsigned char* tag = reader.PeekAt(offset++, 1);
    if (tag == nullptr) throw DamagedBoxes{};
    const std::uint64_t length = DescriptorLength(reader, offset, end);
    if (length > end - offset) throw DamagedBoxes{};
    if (tag[0] == 0x03) {
      const unsigned char* fields = reader.PeekAt(offset, 3);
      if (fields == nullptr || length < 3) throw DamagedBoxes{};
      const unsigned flags = fields[2];
      offset += 3;
      if ((flags & 0x80u) != 0) offset += 2;
      if ((flags & 0x40u) != 0) {
        const unsigned char* url = reader.PeekAt(offset, 1);
        if (url == nullptr) throw DamagedBoxes{};
        offset += 1 + url[0];
      }
      if ((flags & 0x20u) != 0) offset += 2;
    } else if (tag[0] == 0x04) {
      const unsigned char* fields = reader.PeekAt(offset, 13);
      if (fields == nullptr || length < 13) throw DamagedBoxes{};
      stream.objectType = fields[0];
      offset += 13;
    } else if (tag[0] == 0x05) {
      const unsigned char* config = reader.PeekAt(offset, static_cast<std::size_t>(length));
      if (config == nullptr || length > 64) throw DamagedBoxes{};
      stream.config.assign(config, config + length);
      return stream;
    } else {
      offset += length;
    }
  }
  return stream;
}

// The MPEG-4 object types that are AAC (Systems' table: MPEG-4 audio, and
// MPEG-2 AAC's main, low complexity and scalable sampling rate profiles).
bool IsAac(unsigned object_type) {
  return object_type == 0x40 || object_type == 0x66 || object_type == 0x67 || object_type == 0x68;
}

struct Codec {
  std::string_view code;
  std::string_view name;
};

// Sample entries of audio other than AAC, by their four characters.
constexpr std::array<Codec, 10> kOtherEntries = {{
    {"alac", "ALAC (Apple Lossless) audio"},
    {"enca", "encrypted audio"},
    {"drms", "encrypted audio"},
    {"ac-3", "AC-3 audio"},
    {"ec-3", "E-AC-3 audio"},
    {"Opus", "Opus audio"},
    {"fLaC", "FLAC audio"},
    {"samr", "AMR audio"},
    {"sawb", "AMR audio"},
    {".mp3", "MP3 audio"},
}};

std::string CodecOfEntry(std::string_view entry) {
  for (const Codec& codec : kOtherEntries) {
    if (codec.code == entry) return std::string(codec.name);
  }
  const bool printable = std::all_of(entry.begin(), entry.end(), [](char c) {
    return std::isprint(static_cast<unsigned char>(c)) != 0;
  });
  if (!printable) return "audio of an unknown kind";
  // Appended rather than joined with +, which mingw-w64's GCC 12 takes for
  // an overlapping copy at -O3 (-Wrestrict).
  std::string name = "'";
  name.append(entry).append("' audio");
  return name;
}

std::string CodecOfObjectType(unsigned object_type) {
  if (object_type == 0x69 || object_type == 0x6B) return "MP3 audio";
  if (object_type == 0xA5) return "AC-3 audio";
  if (object_type == 0xAD) return "Opus audio";
  char text[48];
  std::snprintf(text, sizeof text, "audio of object type 0x%02X", object_type);
  return text;
}

// The first child of an audio sample entry: after its fields, which grow
// with the QuickTime version of the entry.
std::uint64_t SampleEntryChildren(BufferedReader& reader, const Box& entry) {
  const unsigned version = BigEndian32(Content(reader, entry, 8, 4)) >> 16;
  constexpr std::array<std::uint64_t, 3> kFields = {28, 28 + 16, 28 + 36};
  return version < kFields.size() ? kFields[version] : kFields[0];
}

// Calls `visit` with the name and the value of each freeform item (`----`)
// in the `ilst` of `moov` whose value is short (gapless information and
// gains, never a picture), until it returns true.
template <typename Visit>
void ForEachFreeform(BufferedReader& reader, const Box& moov, Visit visit) {
  constexpr std::uint64_t kLongestName = 64;
  constexpr std::uint64_t kLongestValue = 256;
  const auto meta = Path(reader, moov, {"udta"sv, "meta"sv});
  if (!meta) return;
  // `meta` is a full box in MP4, a plain one in QuickTime.
  const unsigned char* start = reader.PeekAt(meta->content + 4, 4);
  const std::uint64_t skip =
      start != nullptr && std::string_view(reinterpret_cast<const char*>(start), 4) == "hdlr" ? 0
                                                                                              : 4;
  const auto ilst = Child(reader, *meta, "ilst", skip);
  if (!ilst) return;
  ForEachBox(reader, ilst->content, ilst->end, [&](const Box& item) {
    if (item.Type() != "----") return false;
    const auto name = Child(reader, item, "name");
    const auto data = Child(reader, item, "data");
    if (!name || !data || name->end - name->content <= 4 ||
        name->end - name->content > kLongestName || data->end - data->content > kLongestValue) {
      return false;
    }
    // Both are full boxes; `data` has a type and a locale before its value.
    const auto name_bytes = static_cast<std::size_t>(name->end - name->content - 4);
    const std::string key(reinterpret_cast<const char*>(Content(reader, *name, 4, name_bytes)),
                          name_bytes);
    const auto bytes = static_cast<std::size_t>(data->end - data->content);
    if (bytes < 8) return false;
    const unsigned char* value = Content(reader, *data, 8, bytes - 8);
    return visit(key, std::string(reinterpret_cast<const char*>(value), bytes - 8));
  });
}

// The first edit that plays media: its start in media ticks, and its
// duration in movie ticks (0: not stated).
struct Edit {
  std::uint64_t mediaStart = 0;
  std::uint64_t duration = 0;
};

std::optional<Edit> FirstEdit(BufferedReader& reader, const Box& trak) {
  const auto elst = Path(reader, trak, {"edts"sv, "elst"sv});
  if (!elst) return std::nullopt;
  const bool long_fields = Content(reader, *elst, 0, 1)[0] == 1;
  const std::uint64_t entry_bytes = long_fields ? 20 : 12;
  const Mp4Table table = TableOf(reader, *elst, 0, entry_bytes);
  for (std::uint64_t entry = 0; entry < table.entries; ++entry) {
    const unsigned char* fields =
        reader.PeekAt(table.offset + entry * entry_bytes, static_cast<std::size_t>(entry_bytes));
    if (fields == nullptr) throw DamagedBoxes{};
    const std::uint64_t duration = long_fields ? BigEndian64(fields) : BigEndian32(fields);
    const std::int64_t start = long_fields ? static_cast<std::int64_t>(BigEndian64(fields + 8))
                                           : static_cast<std::int32_t>(BigEndian32(fields + 4));
    if (start >= 0) return Edit{static_cast<std::uint64_t>(start), duration};
  }
  return std::nullopt;
}

// The movie's time scale (`mvhd`), in which edits last.
std::uint32_t MovieTimescale(BufferedReader& reader, const Box& moov) {
  const auto mvhd = Child(reader, moov, "mvhd");
  if (!mvhd) throw DamagedBoxes{};
  const bool long_fields = Content(reader, *mvhd, 0, 1)[0] == 1;
  return BigEndian32(Content(reader, *mvhd, long_fields ? 20 : 12, 4));
}

// Why a track is not one to play: the file's refusal when no track is.
struct Refusal {
  std::string what;
};

// Reads the audio track `trak`; a Refusal when its audio is not AAC.
std::variant<AacTrack, Refusal> ReadTrack(BufferedReader& reader, const Box& trak) {
  const auto mdia = Child(reader, trak, "mdia");
  const auto mdhd = mdia ? Child(reader, *mdia, "mdhd") : std::nullopt;
  const auto stbl = mdia ? Path(reader, *mdia, {"minf"sv, "stbl"sv}) : std::nullopt;
  const auto stsd = stbl ? Child(reader, *stbl, "stsd") : std::nullopt;
  if (!mdhd || !stsd) throw DamagedBoxes{};
  auto entry = BoxAt(reader, stsd->content + 8, stsd->end);
  if (!entry) throw DamagedBoxes{};
  if (entry->Type() != "mp4a") return Refusal{CodecOfEntry(entry->Type())};
  Box children = *entry;
  children.content += SampleEntryChildren(reader, *entry);
  auto esds = Child(reader, children, "esds");
  if (!esds) {
    // QuickTime's version-1 entries hold it in a `wave` box.
    if (const auto wave = Child(reader, children, "wave")) esds = Child(reader, *wave, "esds");
  }
  if (!esds) throw DamagedBoxes{};
  const ElementaryStream stream = ReadEsds(reader, *esds);
  if (!IsAac(stream.objectType)) return Refusal{CodecOfObjectType(stream.objectType)};
  if (stream.config.size() < 2) throw DamagedBoxes{};

  AacTrack track;
  track.decoderConfig = stream.config;
  track.channels = BigEndian32(Content(reader, *entry, 16, 4)) >> 16;
  const bool long_times = Content(reader, *mdhd, 0, 1)[0] == 1;
  track.timescale = BigEndian32(Content(reader, *mdhd, long_times ? 20 : 12, 4));
  if (track.timescale == 0) throw DamagedBoxes{};
  const auto stts = Child(reader, *stbl, "stts");
  const auto stsc = Child(reader, *stbl, "stsc");
  const auto stsz = Child(reader, *stbl, "stsz");
  auto chunks = Child(reader, *stbl, "stco");
  if (!chunks) {
    chunks = Child(reader, *stbl, "co64");
    track.longOffsets = true;
  }
  if (!stts || !stsc || !stsz || !chunks) throw DamagedBoxes{};
  track.timeToSample = TableOf(reader, *stts, 0, 8);
  track.sampleToChunk = TableOf(reader, *stsc, 0, 12);
  track.uniformSize = BigEndian32(Content(reader, *stsz, 4, 4));
  if (track.uniformSize == 0) {
    track.sampleSizes = TableOf(reader, *stsz, 4, 4);
  } else {
    track.sampleSizes.entries = BigEndian32(Content(reader, *stsz, 8, 4));
  }
  track.chunkOffsets = TableOf(reader, *chunks, 0, track.longOffsets ? 8 : 4);
  return track;
}

bool IsAudioTrack(BufferedReader& reader, const Box& trak) {
  const auto hdlr = Path(reader, trak, {"mdia"sv, "hdlr"sv});
  if (!hdlr) return false;
  const unsigned char* handler = Content(reader, *hdlr, 8, 4);
  return std::string_view(reinterpret_cast<const char*>(handler), 4) == "soun";
}

std::optional<AacTrack> FirstAacTrack(BufferedReader& reader, const Box& moov,
                                      const std::string& path) {
  std::optional<AacTrack> found;
  std::optional<Refusal> refusal;
  ForEachBox(reader, moov.content, moov.end, [&](const Box& box) {
    if (box.Type() == "mvex") throw ForeignContent(path, "a fragmented MP4 file");
    if (box.Type() != "trak" || !IsAudioTrack(reader, box)) return false;
    auto track = ReadTrack(reader, box);
    if (auto* aac = std::get_if<AacTrack>(&track)) {
      found = std::move(*aac);
      const auto edit = FirstEdit(reader, box);
      if (edit) {
        found->editStart = edit->mediaStart;
        const std::uint32_t movie = MovieTimescale(reader, moov);
        if (edit->duration > 0 && movie > 0) {
          found->editDuration = ScaleTime(edit->duration, found->timescale, movie);
          found->editPrecision = (found->timescale + movie - 1) / movie;
        }
      }
      return true;
    }
    if (!refusal) refusal = std::get<Refusal>(track);
    return false;
  });
  if (!found && refusal) throw ForeignContent(path, "an MP4 file of " + refusal->what);
  return found;
}

}  // namespace

AacTrack ReadMp4Track(BufferedReader& reader, const std::string& path) {
  try {
    std::optional<Box> moov;
    ForEachBox(reader, 0, reader.Size(), [&](const Box& box) {
      if (box.Type() == "moof") throw ForeignContent(path, "a fragmented MP4 file");
      if (box.Type() == "moov" && !moov) {
        moov = box;
      }
      return false;
    });
    if (!moov) throw NoAudio(path);
    auto track = FirstAacTrack(reader, *moov, path);
    if (!track) throw ForeignContent(path, "an MP4 file with no audio track");
    ForEachFreeform(reader, *moov, [&](const std::string& key, const std::string& value) {
      if (key == "iTunSMPB" && !track->statedPriming) {
        if (const auto info = ParseGaplessInfo(value)) {
          track->statedPriming = info->priming;
          track->statedFrames = info->frames;
        }
      }
      TakeGainField(key, value, track->gains);
      return false;
    });
    return std::move(*track);
  } catch (const DamagedBoxes&) {
    throw NoAudio(path);
  }
}

std::optional<GaplessInfo> ParseGaplessInfo(const std::string& text) {
  std::istringstream words(text);
  std::vector<std::string> fields;
  for (std::string word; fields.size() < 4 && words >> word;) fields.push_back(word);
  if (fields.size() < 4) return std::nullopt;
  const auto hex = [](const std::string& word) -> std::optional<std::uint64_t> {
    if (word.empty() || word.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : word) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint64_t>(
                               std::isdigit(static_cast<unsigned char>(c)) != 0
                                   ? c - '0'
                                   : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return value;
  };
  const auto priming = hex(fields[1]);
  const auto frames = hex(fields[3]);
  if (!priming || !frames || *frames == 0) return std::nullopt;
  return GaplessInfo{*priming, *frames};
}

std::uint64_t ScaleTime(std::uint64_t value, std::uint64_t to, std::uint64_t from) {
  // In two parts, so that no product exceeds 64 bits for rates and time
  // scales of 32 bits.
  return value / from * to + value % from * to / from;
}

}  // namespace audio
