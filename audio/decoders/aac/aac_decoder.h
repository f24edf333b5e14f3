// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/access/buffered_reader.h"
#include "audio/access/file.h"
#include "audio/decoder/decoder.h"
#include "audio/decoders/aac/aac_packets.h"
#include "audio/decoders/aac/faad_functions.h"
#include "audio/decoders/aac/mp4_file.h"

namespace audio {

/// What holds the AAC stream.
enum class AacContainer {
  kMp4,   ///< An ISO base media file: `.m4a`, `.m4b`, `.mp4`, `.3gp`.
  kAdts,  ///< ADTS frames after any ID3v2 tags: `.aac`.
};

/// AAC (LC, and HE-AAC with SBR and PS) in an ISO base media file (`.m4a`,
/// `.m4b`, `.mp4`, `.3gp`) or as ADTS frames (`.aac`, see AdtsFrameTable
/// and AdtsTrack) through libfaad2, its boxes or headers read here. The
/// signal is the track's without the encoder's priming (the edit list's
/// start, else iTunSMPB's, else the customary 2112 frames) and ends at the
/// stated length (the edit list's duration, else iTunSMPB's frames, else
/// the end of the last packet; an edit's duration that the movie's coarser
/// time scale rounded down is taken as the end of the last packet). Each packet's output is placed
/// at the packet's own time, not counted from the start, so that what libfaad2 withholds (its first
/// packet after opening) cannot shift what follows. A seek reopens libfaad2 a few packets before
/// the target and drops what they decode to, so that a segment is the whole decode cut at its
/// frames. Mono comes as one channel (libfaad2 doubles it), more channels in WAV order; the rate is
/// that of the first decoded packet (libfaad2 states twice the rate at setup when it expects
/// implicit SBR).
class AacDecoder final : public Decoder {
 public:
  /// Takes `file`; throws what ReadMp4Track throws, NoAudio when
  /// libfaad2 decodes none of its first packets, and std::runtime_error
  /// when libfaad2 cannot be loaded.
  AacDecoder(File file, AacContainer container);

  unsigned Rate() const override { return rate_; }
  unsigned Channels() const override { return channels_; }
  std::uint64_t Length() override { return length_; }
  /// The freeform items' levels in MP4, the ID3v2 tags' in ADTS.
  StoredGain Gains() const override { return track_.gains; }
  void Seek(std::uint64_t frame) override;
  /// Throws DecodingStopped where the file ends inside a packet or the
  /// sample tables end before the stated length.
  std::size_t Read(float* buffer, std::size_t frames) override;

 private:
  struct Closer {
    void operator()(void* faad) const;
  };

  /// A fresh libfaad2 that decodes packet `packet` next.
  void Restart(std::uint64_t packet);
  /// Decodes the next packet into the block; false after the last.
  bool DecodeNext();
  /// Media ticks as frames of the decoded rate, and back (rounded down).
  std::uint64_t Frames(std::uint64_t ticks) const;
  std::uint64_t Ticks(std::uint64_t frames) const;
  double Seconds() const;

  File file_;
  BufferedReader reader_;
  AacTrack track_;
  std::unique_ptr<AacPacketTable> table_;
  std::unique_ptr<void, Closer> faad_;  // A NeAACDecHandle.
  unsigned rate_ = 0;
  unsigned channels_ = 0;
  std::vector<unsigned> order_;  // libfaad2's channel of each WAV position.
  std::uint64_t prerollPackets_ = 0;
  std::uint64_t priming_ = 0;   // Frames of the track before the signal.
  std::uint64_t length_ = 0;    // Frames of the signal.
  std::uint64_t position_ = 0;  // The signal's frame Read returns next.
  std::vector<unsigned char> packet_;
  std::vector<float> block_;      // The last packet decoded, interleaved.
  std::uint64_t blockStart_ = 0;  // Its first frame in the track.
  std::uint64_t blockFrames_ = 0;
  std::uint64_t nextPacket_ = 0;  // The packet DecodeNext decodes.
};

}  // namespace audio
