// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/ogg/opus_decoder.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace audio {
namespace {

// The largest packet: 120 ms at 48 kHz.
constexpr std::size_t kPacketFrames = 5760;
// How far before a seek's frame decoding starts. libopusfile's seek decodes
// 80 ms before its target, after which CELT's output still differs from a
// decode from the start by up to -25 dB; from 660 ms on it is the same to
// the last bit. SILK's (speech at low rates) may take seconds longer, its
// gains being coded against the frame before, and differs slightly until
// then (by -45 dB at most here).
constexpr std::uint64_t kPrerollFrames = 48000 * 660 / 1000;

int ReadCallback(void* source, unsigned char* buffer, int bytes) {
  try {
    return static_cast<int>(
        static_cast<BufferedReader*>(source)->Read(buffer, static_cast<std::size_t>(bytes)));
  } catch (...) {
    return -1;
  }
}

int SeekCallback(void* source, opus_int64 offset, int whence) {
  return static_cast<BufferedReader*>(source)->SeekFrom(offset, whence) ? 0 : -1;
}

opus_int64 TellCallback(void* source) {
  return static_cast<opus_int64>(static_cast<BufferedReader*>(source)->Tell());
}

constexpr OpusFileCallbacks kCallbacks = {ReadCallback, SeekCallback, TellCallback, nullptr};

std::string ErrorText(int error) {
  switch (error) {
    case OP_EREAD:
      return "the file cannot be read";
    case OP_EBADLINK:
    case OP_EBADPACKET:
    case OP_EBADTIMESTAMP:
      return "the stream is damaged";
    default:
      return "libopusfile fails (error " + std::to_string(error) + ")";
  }
}

}  // namespace

void OpusDecoder::Closer::operator()(OggOpusFile* opus) const { Opusfile().free(opus); }

OpusDecoder::OpusDecoder(File file)
    : OggChainDecoder(file.Path()), file_(std::move(file)), reader_(file_) {
  int error = 0;
  opus_.reset(Opusfile().open_callbacks(&reader_, &kCallbacks, nullptr, 0, &error));
  if (!opus_) throw NoAudio(Path());
  std::vector<LinkFormat> links;
  unsigned most_channels = 0;
  for (int link = 0; link < Opusfile().link_count(opus_.get()); ++link) {
    const auto channels = static_cast<unsigned>(Opusfile().channel_count(opus_.get(), link));
    links.push_back({48000, channels});
    most_channels = std::max(most_channels, channels);
  }
  if (links.empty() || most_channels == 0) throw NoAudio(Path());
  SetLinks(links);
  decoded_.resize(kPacketFrames * most_channels);
  if (const OpusTags* tags = Opusfile().tags(opus_.get(), 0)) {
    for (int index = 0; index < tags->comments; ++index) {
      TakeGainComment(
          {tags->user_comments[index], static_cast<std::size_t>(tags->comment_lengths[index])},
          gains_);
    }
  }
}

std::uint64_t OpusDecoder::LinkLength(std::size_t link) {
  const opus_int64 frames = Opusfile().pcm_total(opus_.get(), static_cast<int>(link));
  return frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
}

std::uint64_t OpusDecoder::SeekLink(std::size_t link, std::uint64_t frame) {
  const std::uint64_t start = frame > kPrerollFrames ? frame - kPrerollFrames : 0;
  // libopusfile counts frames across links.
  auto position = static_cast<opus_int64>(start);
  for (std::size_t before = 0; before < link; ++before)
    position += static_cast<opus_int64>(LinkLength(before));
  if (Opusfile().pcm_seek(opus_.get(), position) != 0) {
    throw std::runtime_error("cannot seek in '" + Path() + "' to frame " + std::to_string(frame));
  }
  return frame - start;
}

bool OpusDecoder::Decode(Block& block) {
  for (;;) {
    int link = 0;
    const int got = Opusfile().read_float(opus_.get(), decoded_.data(),
                                          static_cast<int>(decoded_.size()), &link);
    // A hole (damaged or missing pages) is skipped, as opusdec does.
    if (got == OP_HOLE) continue;
    if (got == 0) return false;
    if (got < 0) throw DecodingStopped(Path(), Seconds(), ErrorText(got));
    const unsigned count = Format(static_cast<std::size_t>(link)).channels;
    block.link = static_cast<std::size_t>(link);
    block.samples.resize(static_cast<std::size_t>(got) * count);
    for (std::size_t frame = 0; frame < static_cast<std::size_t>(got); ++frame) {
      for (unsigned channel = 0; channel < count; ++channel) {
        block.samples[frame * count + WavPositionOfVorbisChannel(count, channel)] =
            decoded_[frame * count + channel];
      }
    }
    return true;
  }
}

}  // namespace audio
