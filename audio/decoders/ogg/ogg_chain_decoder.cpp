// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/ogg/ogg_chain_decoder.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace audio {
namespace {

// For each channel count up to 8, the Vorbis channel that goes to each WAV
// position.
constexpr std::array<std::array<unsigned, 8>, 9> kVorbisChannelAtWavPosition = {{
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

}  // namespace

// Looks up where `channel` sits in its channel count's row: for 3 channels the row is {0, 2, 1},
// so Vorbis channel 2 (right) goes to WAV position 1 and channel 1 (centre) to position 2. Counts
// past 8 map each channel to itself.
unsigned WavPositionOfVorbisChannel(unsigned channels, unsigned channel) {
  if (channels >= kVorbisChannelAtWavPosition.size()) return channel;
  const auto& positions = kVorbisChannelAtWavPosition[channels];
  return static_cast<unsigned>(std::find(positions.begin(), positions.begin() + channels, channel) -
                               positions.begin());
}

// Groups consecutive links whose rate and channel count match the first link of the current part.
// Links of 44100/2, 44100/2 and 48000/2 give parts {0, 2} and {2, 1}. Parts are appended to the
// existing ones, which is why this is called once.
void OggChainDecoder::SetLinks(const std::vector<LinkFormat>& links) {
  links_ = links;
  for (std::size_t link = 0; link < links_.size(); ++link) {
    const bool same = !parts_.empty() && links_[parts_.back().first].rate == links_[link].rate &&
                      links_[parts_.back().first].channels == links_[link].channels;
    if (same) {
      ++parts_.back().links;
    } else {
      parts_.push_back({link, 1});
    }
  }
  // Each part's length starts unknown and is filled only when first asked for.
  partLengths_.resize(parts_.size());
}

// The sum of its links' lengths, computed once and then served from partLengths_.
std::uint64_t OggChainDecoder::PartLength(std::size_t part) {
  if (!partLengths_[part]) {
    std::uint64_t length = 0;
    for (std::size_t link = parts_[part].first; link < parts_[part].first + parts_[part].links;
         ++link)
      length += LinkLength(link);
    partLengths_[part] = length;
  }
  return *partLengths_[part];
}

std::uint64_t OggChainDecoder::Length() { return PartLength(part_); }

// Each earlier part counts at its own rate, so this can make those parts' lengths known.
double OggChainDecoder::Seconds() {
  double seconds = 0;
  for (std::size_t part = 0; part < part_; ++part)
    seconds += static_cast<double>(PartLength(part)) / links_[parts_[part].first].rate;
  return seconds + static_cast<double>(position_) / Rate();
}

bool OggChainDecoder::Position(std::uint64_t frame) {
  // A new position drops decoded frames left over and any stop still waiting to be reported.
  block_ = {};
  stopped_ = nullptr;
  const Part& part = parts_[part_];
  position_ = frame;
  // Frame 0 is found without any link's length: a file played from its
  // start is not scanned.
  if (frame == 0) {
    skip_ = SeekLink(part.first, 0);
    // Here the result only says whether the part has any frame at all; HoldsAudio relies on that.
    return FramesAhead();
  }
  std::uint64_t start = 0;
  for (std::size_t link = part.first; link < part.first + part.links; ++link) {
    // LinkHolds lets the link that holds the frame skip finding its whole length. With links of
    // 1000 and 500 frames, frame 1200 goes to link 1 at frame 200.
    if (LinkHolds(link, frame - start)) {
      skip_ = SeekLink(link, frame - start);
      return true;
    }
    start += LinkLength(link);
  }
  // At or past the end: Read holds to the length, now known.
  position_ = PartLength(part_);
  skip_ = 0;
  return false;
}

void OggChainDecoder::Seek(std::uint64_t frame) { Position(frame); }

bool OggChainDecoder::SeekInside(std::uint64_t frame) { return Position(frame); }

bool OggChainDecoder::HoldsAudio() { return Position(0); }

void OggChainDecoder::SelectPart(std::size_t part) {
  part_ = part;
  Seek(0);
}

bool OggChainDecoder::FramesAhead() {
  const Part& part = parts_[part_];
  for (;;) {
    if (block_.offset < block_.samples.size()) {
      // A link of another part ends this one; its frames wait for a seek.
      if (block_.link < part.first || block_.link >= part.first + part.links) return false;
      if (skip_ == 0) return true;
      const unsigned channels = links_[block_.link].channels;
      const std::uint64_t dropped =
          std::min<std::uint64_t>(skip_, (block_.samples.size() - block_.offset) / channels);
      block_.offset += static_cast<std::size_t>(dropped) * channels;
      skip_ -= dropped;
      continue;
    }
    block_.samples.clear();
    block_.offset = 0;
    if (!Decode(block_)) return false;
  }
}

std::size_t OggChainDecoder::Read(float* buffer, std::size_t frames) {
  // The clamp applies only once the length is known; until then reading runs until FramesAhead
  // reports the part's end.
  if (partLengths_[part_]) {
    frames = static_cast<std::size_t>(std::min<std::uint64_t>(
        frames, *partLengths_[part_] - std::min(position_, *partLengths_[part_])));
  }
  if (stopped_) std::rethrow_exception(std::exchange(stopped_, nullptr));
  const unsigned channels = Channels();
  std::size_t done = 0;
  while (done < frames) {
    try {
      if (!FramesAhead()) break;
    } catch (const DecodingStopped&) {
      // The frames this call has read are delivered first, the stop with
      // the next call.
      if (done == 0) throw;
      stopped_ = std::current_exception();
      break;
    }
    const std::size_t count =
        std::min((frames - done) * channels, block_.samples.size() - block_.offset);
    std::copy_n(block_.samples.begin() + static_cast<long>(block_.offset), count,
                buffer + done * channels);
    block_.offset += count;
    // The block holds whole frames, so count is a whole number of frames.
    done += count / channels;
    position_ += count / channels;
  }
  return done;
}

}  // namespace audio
