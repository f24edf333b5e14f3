// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/aac/aac_decoder.h"

#include <algorithm>
#include <array>
#include <string>

#include "audio/decoder/tags.h"
#include "audio/decoders/aac/adts_stream.h"
#include "audio/decoders/aac/mp4_sample_table.h"

namespace audio {
namespace {

// The priming an MP4 file that states none is taken to have: what Apple's
// and Nero's encoders put before the signal.
constexpr std::uint64_t kCustomaryPriming = 2112;
// Packets decoded and dropped before a seek's: libfaad2, reopened, gives
// nothing for its first packet, and the next overlaps the one before; a
// segment that starts two packets later is the whole decode to the bit.
constexpr std::uint64_t kPrerollPackets = 2;
// SBR's filter banks and envelopes carry more from packet to packet.
constexpr std::uint64_t kSbrPrerollPackets = 6;
// How many packets at the start may fail to decode before the file is
// taken to hold no AAC libfaad2 reads.
constexpr std::uint64_t kFirstPackets = 8;
// A packet larger than this is damage (AAC takes at most 768 bytes per
// channel, and 48 channels at most).
constexpr std::uint32_t kLargestPacket = 768 * 48;

// libfaad2 takes a packet's size as an unsigned long, which has 32 bits on
// Windows; a packet it is given has at most kLargestPacket bytes.
unsigned long PacketBytes(const std::vector<unsigned char>& packet) {
  return static_cast<unsigned long>(packet.size());
}

// The rank of each of libfaad2's channel positions in WAV's order (front
// left, front right, centre, LFE, back left, back right, back centre, side
// left, side right).
constexpr std::array<unsigned, 10> kWavRank = {
    9,  // UNKNOWN_CHANNEL
    2,  // FRONT_CHANNEL_CENTER
    0,  // FRONT_CHANNEL_LEFT
    1,  // FRONT_CHANNEL_RIGHT
    7,  // SIDE_CHANNEL_LEFT
    8,  // SIDE_CHANNEL_RIGHT
    4,  // BACK_CHANNEL_LEFT
    5,  // BACK_CHANNEL_RIGHT
    6,  // BACK_CHANNEL_CENTER
    3,  // LFE_CHANNEL
};

// The channel configuration of an AudioSpecificConfig (after the object
// type's 5 bits, or 11 for an escaped type, and the rate's 4, or 28 for
// an explicit rate).
unsigned ConfiguredChannels(const std::vector<unsigned char>& config) {
  std::size_t bit = 0;
  const auto bits = [&](std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i, ++bit) {
      const std::size_t byte = bit / 8;
      const unsigned set =
          byte < config.size() ? (unsigned{config[byte]} >> (7 - bit % 8)) & 1u : 0u;
      value = (value << 1) | set;
    }
    return value;
  };
  if (bits(5) == 31) bits(6);
  if (bits(4) == 15) bits(24);
  return bits(4);
}

}  // namespace

void AacDecoder::Closer::operator()(void* faad) const { Faad().close(faad); }

AacDecoder::AacDecoder(File file, AacContainer container) : file_(std::move(file)), reader_(file_) {
  if (container == AacContainer::kMp4) {
    track_ = ReadMp4Track(reader_, file_.Path());
    table_ = std::make_unique<Mp4SampleTable>(file_, track_);
  } else {
    const StoredGain gains = Id3v2Gains(reader_);
    auto frames = std::make_unique<AdtsFrameTable>(file_, reader_.Tell());
    if (!frames->FirstHeader()) throw NoAudio(file_.Path());
    track_ = AdtsTrack(*frames->FirstHeader());
    track_.gains = gains;
    table_ = std::move(frames);
  }
  Restart(0);
  // The format is what the first packets decode to.
  NeAACDecFrameInfo info{};
  for (std::uint64_t packet = 0; packet < kFirstPackets; ++packet) {
    const auto next = table_->Next();
    if (!next) break;
    if (next->bytes > kLargestPacket) break;
    packet_.resize(next->bytes);
    reader_.Seek(next->offset);
    if (reader_.Read(packet_.data(), next->bytes) != next->bytes) break;
    info = {};
    Faad().decode(faad_.get(), &info, packet_.data(), PacketBytes(packet_));
    if (info.error == 0 && info.samples > 0 && info.channels > 0 && info.samplerate > 0) break;
  }
  constexpr std::size_t kPositions = sizeof info.channel_position;
  if (info.error != 0 || info.samples == 0 || info.channels == 0 || info.channels > kPositions ||
      info.samplerate == 0)
    throw NoAudio(file_.Path());
  rate_ = static_cast<unsigned>(info.samplerate);
  const bool doubled_mono =
      info.channels == 2 && ConfiguredChannels(track_.decoderConfig) == 1 && info.ps == 0;
  channels_ = doubled_mono ? 1 : info.channels;
  for (unsigned channel = 0; channel < channels_; ++channel) order_.push_back(channel);
  std::stable_sort(order_.begin(), order_.end(), [&](unsigned left, unsigned right) {
    const auto rank = [&](unsigned channel) {
      const unsigned position = info.channel_position[channel];
      return position < kWavRank.size() ? kWavRank[position] : kWavRank[0];
    };
    return rank(left) < rank(right);
  });
  prerollPackets_ = info.sbr != 0 ? kSbrPrerollPackets : kPrerollPackets;

  if (track_.editStart) {
    priming_ = Frames(*track_.editStart);
  } else {
    priming_ = track_.statedPriming.value_or(kCustomaryPriming);
  }
  const std::uint64_t total = Frames(table_->Duration());
  const std::uint64_t held = total > priming_ ? total - priming_ : 0;
  if (track_.editDuration) {
    // A duration that falls short of the packets' by less than a tick of
    // the movie's time scale is theirs, rounded (ffmpeg states it in
    // milliseconds): the last packet's duration ends the signal.
    length_ = Frames(*track_.editDuration);
    if (held > length_ && held - length_ <= Frames(track_.editPrecision)) length_ = held;
  } else {
    length_ = track_.statedFrames.value_or(held);
  }
  length_ = std::min(length_, held);
  Restart(0);
}

std::uint64_t AacDecoder::Frames(std::uint64_t ticks) const {
  return ScaleTime(ticks, rate_, track_.timescale);
}

std::uint64_t AacDecoder::Ticks(std::uint64_t frames) const {
  return ScaleTime(frames, track_.timescale, rate_);
}

double AacDecoder::Seconds() const { return static_cast<double>(position_) / rate_; }

void AacDecoder::Restart(std::uint64_t packet) {
  faad_.reset(Faad().open());
  if (!faad_) throw std::runtime_error("libfaad2 cannot open a decoder");
  NeAACDecConfigurationPtr configuration = Faad().get_configuration(faad_.get());
  configuration->outputFormat = FAAD_FMT_FLOAT;
  configuration->downMatrix = 0;
  Faad().set_configuration(faad_.get(), configuration);
  unsigned long rate = 0;
  unsigned char channels = 0;
  if (Faad().init2(faad_.get(), track_.decoderConfig.data(),
                   static_cast<unsigned long>(track_.decoderConfig.size()), &rate, &channels) < 0) {
    throw NoAudio(file_.Path());
  }
  table_->MoveTo(packet);
  nextPacket_ = packet;
  blockStart_ = 0;
  blockFrames_ = 0;
}

void AacDecoder::Seek(std::uint64_t frame) {
  position_ = frame;
  if (frame >= length_) return;
  const std::uint64_t target = frame + priming_;
  const bool ahead = blockFrames_ > 0 && target >= blockStart_;
  if (ahead && target < blockStart_ + blockFrames_) return;
  const std::uint64_t packet = table_->PacketAt(Ticks(target));
  // Decoding on to a packet near ahead is what a restart would do.
  if (ahead && packet >= nextPacket_ && packet <= nextPacket_ + prerollPackets_) return;
  Restart(packet > prerollPackets_ ? packet - prerollPackets_ : 0);
}

bool AacDecoder::DecodeNext() {
  const auto packet = table_->Next();
  if (!packet) return false;
  nextPacket_ = packet->index + 1;
  blockStart_ = Frames(packet->time);
  const std::uint64_t end = Frames(packet->time + packet->duration);
  NeAACDecFrameInfo info{};
  const float* samples = nullptr;
  if (packet->bytes <= kLargestPacket) {
    packet_.resize(packet->bytes);
    reader_.Seek(packet->offset);
    if (reader_.Read(packet_.data(), packet->bytes) != packet->bytes) {
      throw DecodingStopped(
          file_.Path(), Seconds(),
          "the file ends inside the packet at byte " + std::to_string(packet->offset));
    }
    samples = static_cast<const float*>(
        Faad().decode(faad_.get(), &info, packet_.data(), PacketBytes(packet_)));
  }
  const bool usable = samples != nullptr && info.error == 0 && info.samplerate == rate_ &&
                      info.channels >= channels_ && info.channels > 0;
  const std::uint64_t decoded = usable ? info.samples / info.channels : 0;
  // The packet's own duration places it; what libfaad2 withholds or fails
  // to decode reads as silence.
  blockFrames_ = end > blockStart_ ? end - blockStart_ : decoded;
  block_.assign(static_cast<std::size_t>(blockFrames_ * channels_), 0.0F);
  const std::uint64_t kept = std::min(decoded, blockFrames_);
  for (std::uint64_t frame = 0; frame < kept; ++frame) {
    for (unsigned position = 0; position < channels_; ++position) {
      block_[frame * channels_ + position] = samples[frame * info.channels + order_[position]];
    }
  }
  return true;
}

std::size_t AacDecoder::Read(float* buffer, std::size_t frames) {
  std::size_t done = 0;
  while (done < frames && position_ < length_) {
    const std::uint64_t target = position_ + priming_;
    if (target < blockStart_ || target >= blockStart_ + blockFrames_) {
      if (!DecodeNext()) {
        throw DecodingStopped(file_.Path(), Seconds(),
                              "the packets end before the track's stated length");
      }
      continue;
    }
    const std::uint64_t count =
        std::min({static_cast<std::uint64_t>(frames - done), blockStart_ + blockFrames_ - target,
                  length_ - position_});
    const auto first = static_cast<std::size_t>((target - blockStart_) * channels_);
    std::copy_n(block_.begin() + static_cast<long>(first), count * channels_,
                buffer + done * channels_);
    done += count;
    position_ += count;
  }
  return done;
}

}  // namespace audio
