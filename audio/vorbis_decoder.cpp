// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/vorbis_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace audio {
namespace {

std::size_t ReadCallback(void* buffer, std::size_t size, std::size_t count, void* source) {
  if (size == 0) return 0;
  try {
    return static_cast<BufferedReader*>(source)->Read(buffer, size * count) / size;
  } catch (...) {
    // libvorbisfile tells a read error from the end by errno.
    errno = EIO;
    return 0;
  }
}

int SeekCallback(void* source, ogg_int64_t offset, int whence) {
  auto& reader = *static_cast<BufferedReader*>(source);
  ogg_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<ogg_int64_t>(reader.Tell());
  if (whence == SEEK_END) base = static_cast<ogg_int64_t>(reader.Size());
  if (base + offset < 0) return -1;
  reader.Seek(static_cast<std::uint64_t>(base + offset));
  return 0;
}

long TellCallback(void* source) {
  return static_cast<long>(static_cast<BufferedReader*>(source)->Tell());
}

constexpr ov_callbacks kCallbacks = {ReadCallback, SeekCallback, nullptr, TellCallback};

// libogg's sync and stream states, cleared on leaving.
struct OggReader {
  ogg_sync_state sync{};
  ogg_stream_state stream{};
  explicit OggReader(int serial) {
    ogg_sync_init(&sync);
    ogg_stream_init(&stream, serial);
    // As libvorbisfile after a seek: the first page read is no gap.
    ogg_stream_reset_serialno(&stream, serial);
  }
  OggReader(const OggReader&) = delete;
  OggReader& operator=(const OggReader&) = delete;
  ~OggReader() {
    ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
  }
};

// What libvorbis's synthesis makes of a link's packets, followed from their
// block sizes alone (vorbis_synthesis_blockin): each packet after the first
// delivers a quarter of its own block and of the one before; the first
// packet with a granule position cuts the start when fewer frames precede
// it than counted, the last packet cuts the end likewise, and a packet out
// of sequence (after a missing page) loses the count until the next
// granule position.
class SynthesisCount {
 public:
  SynthesisCount(vorbis_info& info, ogg_int64_t begin, ogg_int64_t total)
      : info_(info), begin_(begin), total_(total) {}

  void Add(ogg_packet& packet) {
    const long block = vorbis_packet_blocksize(&info_, &packet);
    // Packets libvorbis refuses are not synthesised (and break the sequence).
    if (block < 0) return;
    const long previous = block_;
    block_ = block;
    const bool in_sequence = sequence_ != -1 && sequence_ + 1 == packet.packetno;
    if (!in_sequence && !first_) layout_.regular = false;
    sequence_ = packet.packetno;
    if (!in_sequence) {
      granule_ = -1;
      counted_ = -1;
    }
    const ogg_int64_t step = first_ ? 0 : (previous + block) / 4;
    ogg_int64_t frames = step;
    first_ = false;
    counted_ = counted_ == -1 ? 0 : counted_ + step;
    const ogg_int64_t position = packet.granulepos;
    if (granule_ == -1) {
      if (position != -1) {
        granule_ = position;
        const ogg_int64_t extra = std::max<ogg_int64_t>(0, counted_ - position);
        if (counted_ > position) frames -= std::min(extra, frames);
      }
    } else {
      granule_ += step;
      if (position != -1 && granule_ != position) {
        if (granule_ > position && packet.e_o_s != 0)
          frames -= std::min(granule_ - position, frames);
        granule_ = position;
      }
    }
    layout_.frames += static_cast<std::uint64_t>(frames);
    if (position != -1 && position - begin_ != static_cast<ogg_int64_t>(layout_.frames))
      layout_.regular = false;
  }

  void Hole() { layout_.regular = false; }

  VorbisDecoder::LinkLayout Result() const {
    VorbisDecoder::LinkLayout layout = layout_;
    layout.regular = layout.regular && static_cast<ogg_int64_t>(layout.frames) == total_;
    return layout;
  }

 private:
  vorbis_info& info_;
  ogg_int64_t begin_;  // The granule position of the link's first frame.
  ogg_int64_t total_;  // The frames its granule positions give it.
  long block_ = 0;
  bool first_ = true;
  ogg_int64_t sequence_ = -1;
  ogg_int64_t granule_ = -1;
  ogg_int64_t counted_ = -1;
  VorbisDecoder::LinkLayout layout_;
};

// Reads link `link`'s pages (from its first audio page to the next link)
// as libvorbisfile's reading does: bytes that are no valid page skipped,
// pages of other streams ignored.
VorbisDecoder::LinkLayout ScanLink(const File& file, OggVorbis_File& vorbis, int link) {
  constexpr std::size_t kChunkBytes = 64 * 1024;
  BufferedReader reader(file);
  OggReader ogg(static_cast<int>(vorbis.serialnos[link]));
  SynthesisCount count(vorbis.vi[link], vorbis.pcmlengths[2 * link],
                       vorbis.pcmlengths[2 * link + 1]);
  // libvorbisfile's offset after the last link is where its last page
  // starts; the file's end is what ends it.
  const auto end =
      static_cast<std::uint64_t>(link + 1 < vorbis.links ? vorbis.offsets[link + 1] : vorbis.end);
  reader.Seek(static_cast<std::uint64_t>(vorbis.dataoffsets[link]));
  for (;;) {
    ogg_page page;
    const int result = ogg_sync_pageout(&ogg.sync, &page);
    if (result == 0) {
      if (reader.Tell() >= end) break;
      const auto bytes =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, end - reader.Tell()));
      char* buffer = ogg_sync_buffer(&ogg.sync, static_cast<long>(bytes));
      const std::size_t got = reader.Read(buffer, bytes);
      if (got == 0) break;
      ogg_sync_wrote(&ogg.sync, static_cast<long>(got));
      continue;
    }
    if (result < 0 || ogg_page_serialno(&page) != vorbis.serialnos[link]) continue;
    ogg_stream_pagein(&ogg.stream, &page);
    ogg_packet packet;
    while (const int got = ogg_stream_packetout(&ogg.stream, &packet)) {
      if (got < 0) {
        count.Hole();
      } else {
        count.Add(packet);
      }
    }
  }
  return count.Result();
}

std::string ErrorText(long error) {
  switch (error) {
    case OV_EREAD:
      return "the file cannot be read";
    case OV_EBADLINK:
      return "a link of the stream is damaged";
    default:
      return "libvorbisfile fails (error " + std::to_string(error) + ")";
  }
}

}  // namespace

VorbisDecoder::VorbisDecoder(File file)
    : OggChainDecoder(file.Path()), file_(std::move(file)), reader_(file_) {
  if (ov_open_callbacks(&reader_, &vorbis_.file, nullptr, 0, kCallbacks) != 0) {
    // libvorbisfile clears the struct on its own failure paths; clearing a
    // cleared (zeroed) struct again is a no-op, and frees whatever a version
    // that does not might have left.
    ov_clear(&vorbis_.file);
    throw NoAudio(Path());
  }
  vorbis_.open = true;
  std::vector<LinkFormat> links;
  for (long link = 0; link < ov_streams(&vorbis_.file); ++link) {
    const vorbis_info* info = ov_info(&vorbis_.file, static_cast<int>(link));
    if (info == nullptr || info->rate <= 0 || info->channels <= 0) throw NoAudio(Path());
    links.push_back({static_cast<unsigned>(info->rate), static_cast<unsigned>(info->channels)});
  }
  if (links.empty()) throw NoAudio(Path());
  SetLinks(links);
}

const VorbisDecoder::LinkLayout& VorbisDecoder::Layout(std::size_t link) {
  if (!layout_) {
    layout_.emplace();
    for (int scanned = 0; scanned < vorbis_.file.links; ++scanned)
      layout_->push_back(ScanLink(file_, vorbis_.file, scanned));
  }
  return (*layout_)[link];
}

std::uint64_t VorbisDecoder::LinkLength(std::size_t link) { return Layout(link).frames; }

std::uint64_t VorbisDecoder::SeekLink(std::size_t link, std::uint64_t frame) {
  const auto cannot_seek = [&] {
    return std::runtime_error("cannot seek in '" + Path() + "' to frame " + std::to_string(frame));
  };
  // libvorbisfile counts frames across links by their granule positions.
  ogg_int64_t start = 0;
  for (std::size_t before = 0; before < link; ++before)
    start += ov_pcm_total(&vorbis_.file, static_cast<int>(before));
  // In a link whose granule positions go astray, only a decode from its
  // start finds the frame. Its start is found by the frame count, not by
  // its first page (ov_raw_seek there plays the next link instead when the
  // link's audio fits in one page).
  const bool from_start = frame > 0 && !Layout(link).regular;
  if (ov_pcm_seek(&vorbis_.file, start + (from_start ? 0 : static_cast<ogg_int64_t>(frame))) != 0)
    throw cannot_seek();
  return from_start ? frame : 0;
}

bool VorbisDecoder::Decode(Block& block) {
  for (;;) {
    float** channels = nullptr;
    int section = 0;
    const long got = ov_read_float(&vorbis_.file, &channels, 4096, &section);
    // A hole (damaged or missing pages) is skipped, as ov_read's callers do.
    if (got == OV_HOLE) continue;
    if (got == 0) return false;
    if (got < 0) throw DecodingStopped(Path(), Seconds(), ErrorText(got));
    const auto link = static_cast<std::size_t>(section);
    const unsigned count = Format(link).channels;
    block.link = link;
    block.samples.resize(static_cast<std::size_t>(got) * count);
    for (unsigned channel = 0; channel < count; ++channel) {
      const unsigned position = WavPositionOfVorbisChannel(count, channel);
      for (long frame = 0; frame < got; ++frame)
        block.samples[static_cast<std::size_t>(frame) * count + position] =
            channels[channel][frame];
    }
    return true;
  }
}

}  // namespace audio
