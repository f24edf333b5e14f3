// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/ogg/vorbis_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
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
  return static_cast<BufferedReader*>(source)->SeekFrom(offset, whence) ? 0 : -1;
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
    if (!in_sequence && !first_) regular_ = false;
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
    frames_ += static_cast<std::uint64_t>(frames);
    if (position != -1 && position - begin_ != static_cast<ogg_int64_t>(frames_)) regular_ = false;
  }

  void Hole() { regular_ = false; }

  /// Frames ov_read delivers from the packets so far.
  std::uint64_t Frames() const { return frames_; }
  /// Whether the granule positions so far agree with those frames, and, at
  /// the link's end, its length by them too.
  bool Regular(bool ended) const {
    return regular_ && (!ended || static_cast<ogg_int64_t>(frames_) == total_);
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
  std::uint64_t frames_ = 0;
  bool regular_ = true;
};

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

// Reads a link's pages (from its first audio page to the next link) as
// libvorbisfile's reading does, bytes that are no valid page skipped and
// pages of other streams ignored, and counts the frames of their packets,
// as far as asked.
class VorbisDecoder::LinkScan {
 public:
  LinkScan(const File& file, OggVorbis_File& vorbis, int link)
      : reader_(file),
        serial_(static_cast<int>(vorbis.serialnos[link])),
        ogg_(serial_),
        count_(vorbis.vi[link], vorbis.pcmlengths[2 * link], vorbis.pcmlengths[2 * link + 1]),
        // libvorbisfile's offset after the last link is where its last page
        // starts; the file's end is what ends it.
        end_(static_cast<std::uint64_t>(link + 1 < vorbis.links ? vorbis.offsets[link + 1]
                                                                : vorbis.end)) {
    reader_.Seek(static_cast<std::uint64_t>(vorbis.dataoffsets[link]));
  }

  /// Reads on until more than `frames` frames are counted or the link ends.
  void ReadPast(std::uint64_t frames) {
    while (!ended_ && count_.Frames() <= frames) ended_ = !NextPage();
  }
  std::uint64_t Frames() const { return count_.Frames(); }
  /// Whether libvorbisfile's seek finds the frames read so far.
  bool Regular() const { return count_.Regular(ended_); }

 private:
  // Counts the packets of the next page; false at the link's end.
  bool NextPage() {
    constexpr std::size_t kChunkBytes = 64 * 1024;
    ogg_page page;
    for (;;) {
      const int result = ogg_sync_pageout(&ogg_.sync, &page);
      if (result > 0 && ogg_page_serialno(&page) == serial_) break;
      if (result != 0) continue;
      if (reader_.Tell() >= end_) return false;
      const auto bytes =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, end_ - reader_.Tell()));
      char* buffer = ogg_sync_buffer(&ogg_.sync, static_cast<long>(bytes));
      const std::size_t got = reader_.Read(buffer, bytes);
      if (got == 0) return false;
      ogg_sync_wrote(&ogg_.sync, static_cast<long>(got));
    }
    ogg_stream_pagein(&ogg_.stream, &page);
    ogg_packet packet;
    while (const int got = ogg_stream_packetout(&ogg_.stream, &packet)) {
      if (got < 0) {
        count_.Hole();
      } else {
        count_.Add(packet);
      }
    }
    return true;
  }

  BufferedReader reader_;
  int serial_;
  OggReader ogg_;
  SynthesisCount count_;
  std::uint64_t end_;
  bool ended_ = false;
};

VorbisDecoder::VorbisDecoder(File file)
    : OggChainDecoder(file.Path()), file_(std::move(file)), reader_(file_) {
  // libvorbisfile learns the file's end from a tell callback that returns
  // a long, of 32 bits on Windows: beyond, its seeks would go astray.
  if (file_.Size() > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) {
    throw std::runtime_error("'" + Path() +
                             "' is an Ogg Vorbis file of 2 GiB or more: libvorbisfile cannot "
                             "seek in it on this system");
  }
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
  if (const vorbis_comment* comments = ov_comment(&vorbis_.file, 0)) {
    for (int index = 0; index < comments->comments; ++index) {
      TakeGainComment({comments->user_comments[index],
                       static_cast<std::size_t>(comments->comment_lengths[index])},
                      gains_);
    }
  }
}

VorbisDecoder::~VorbisDecoder() = default;

VorbisDecoder::LinkScan& VorbisDecoder::Scan(std::size_t link) {
  if (scans_.empty()) scans_.resize(static_cast<std::size_t>(vorbis_.file.links));
  if (!scans_[link])
    scans_[link] = std::make_unique<LinkScan>(file_, vorbis_.file, static_cast<int>(link));
  return *scans_[link];
}

std::uint64_t VorbisDecoder::LinkLength(std::size_t link) {
  LinkScan& scan = Scan(link);
  scan.ReadPast(std::numeric_limits<std::uint64_t>::max());
  return scan.Frames();
}

bool VorbisDecoder::LinkHolds(std::size_t link, std::uint64_t frame) {
  LinkScan& scan = Scan(link);
  scan.ReadPast(frame);
  return frame < scan.Frames();
}

std::uint64_t VorbisDecoder::SeekLink(std::size_t link, std::uint64_t frame) {
  const auto cannot_seek = [&] {
    return std::runtime_error("cannot seek in '" + Path() + "' to frame " + std::to_string(frame));
  };
  // libvorbisfile counts frames across links by their granule positions.
  ogg_int64_t start = 0;
  for (std::size_t before = 0; before < link; ++before)
    start += ov_pcm_total(&vorbis_.file, static_cast<int>(before));
  // Where the granule positions up to the frame go astray, only a decode
  // from the link's start finds it (its pages are read only that far:
  // libvorbisfile's search is trusted with what comes after). The start is
  // found by the frame count, not by the link's first page: ov_raw_seek
  // there plays the next link instead when the link's audio fits in one
  // page.
  bool from_start = false;
  if (frame > 0) {
    LinkScan& scan = Scan(link);
    scan.ReadPast(frame);
    from_start = !scan.Regular();
  }
  if (ov_pcm_seek(&vorbis_.file, start + (from_start ? 0 : static_cast<ogg_int64_t>(frame))) == 0)
    return from_start ? frame : 0;
  // libvorbisfile's search gives up where damage or a page of another
  // stream leaves it without the packets it expects; its raw seek to the
  // link's first audio page, which is where a freshly opened file reads
  // from, starts there as ov_read does.
  if (ov_raw_seek(&vorbis_.file, vorbis_.file.dataoffsets[link]) != 0) throw cannot_seek();
  return frame;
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
