// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/vorbis_decoder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace audio {
namespace {

// For each channel count up to 8, the Vorbis channel that goes to each WAV
// position (Vorbis puts the centre second and the LFE last).
constexpr std::array<std::array<unsigned, 8>, 9> kWavOrderFromVorbis = {{
    {},
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
}};

unsigned SourceChannel(unsigned channels, unsigned position) {
  return channels < kWavOrderFromVorbis.size() ? kWavOrderFromVorbis[channels][position] : position;
}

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

}  // namespace

VorbisDecoder::VorbisDecoder(File file)
    : DecoderBase(file.Path()), file_(std::move(file)), reader_(file_) {
  if (ov_open_callbacks(&reader_, &vorbis_, nullptr, 0, kCallbacks) != 0) {
    // libvorbisfile clears the struct on its own failure paths; clearing a
    // cleared (zeroed) struct again is a no-op, and frees whatever a version
    // that does not might have left.
    ov_clear(&vorbis_);
    throw NoAudio(Path());
  }
  const vorbis_info* info = ov_info(&vorbis_, -1);
  if (info == nullptr || info->rate <= 0 || info->channels <= 0) {
    ov_clear(&vorbis_);
    throw NoAudio(Path());
  }
  rate_ = static_cast<unsigned>(info->rate);
  channels_ = static_cast<unsigned>(info->channels);
}

VorbisDecoder::~VorbisDecoder() { ov_clear(&vorbis_); }

bool VorbisDecoder::SeekFrame(std::uint64_t frame) {
  block_.clear();
  blockOffset_ = 0;
  if (ov_pcm_seek(&vorbis_, static_cast<ogg_int64_t>(frame)) != 0) return false;
  nextFrame_ = frame;
  return true;
}

std::uint64_t VorbisDecoder::NominalLength() {
  const ogg_int64_t total = ov_pcm_total(&vorbis_, -1);
  return total > 0 ? static_cast<std::uint64_t>(total) : 0;
}

bool VorbisDecoder::SameFormat(int section) {
  const vorbis_info* info = ov_info(&vorbis_, section);
  return info != nullptr && info->rate == static_cast<long>(rate_) &&
         info->channels == static_cast<int>(channels_);
}

std::size_t VorbisDecoder::Drain(float* buffer, std::size_t frames) {
  const std::size_t count = std::min(frames * channels_, block_.size() - blockOffset_);
  std::copy_n(block_.begin() + static_cast<long>(blockOffset_), count, buffer);
  blockOffset_ += count;
  return count / channels_;
}

bool VorbisDecoder::DecodeBlock() {
  for (;;) {
    float** channels = nullptr;
    int section = 0;
    const long got = ov_read_float(&vorbis_, &channels, 4096, &section);
    // A hole (damaged or missing pages) is skipped; the end of the file, any
    // other error and a chained stream of another format end the signal.
    if (got == OV_HOLE) continue;
    if (got <= 0 || !SameFormat(section)) return false;
    const auto frames = static_cast<std::uint64_t>(got);
    const ogg_int64_t after = ov_pcm_tell(&vorbis_);
    const std::uint64_t start =
        after >= got ? static_cast<std::uint64_t>(after) - frames : nextFrame_;
    // Frames lost in a hole become silence, up to a minute of them.
    const std::uint64_t gap = start > nextFrame_ ? start - nextFrame_ : 0;
    block_.assign(std::min<std::uint64_t>(gap, 60 * std::uint64_t{rate_}) * channels_, 0.0f);
    blockOffset_ = 0;
    for (long i = 0; i < got; ++i) {
      for (unsigned c = 0; c < channels_; ++c)
        block_.push_back(channels[SourceChannel(channels_, c)][i]);
    }
    nextFrame_ = start + frames;
    return true;
  }
}

std::size_t VorbisDecoder::ReadFrames(float* buffer, std::size_t frames) {
  std::size_t done = Drain(buffer, frames);
  while (done < frames && DecodeBlock()) done += Drain(buffer + done * channels_, frames - done);
  return done;
}

}  // namespace audio
