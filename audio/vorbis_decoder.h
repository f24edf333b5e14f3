// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <vorbis/vorbisfile.h>

#include <vector>

#include "audio/buffered_reader.h"
#include "audio/decoder_base.h"
#include "audio/file.h"

namespace audio {

/// Ogg Vorbis through libvorbisfile, whose seek is exact to the frame
/// (libsndfile's gives a wrong first block after most seeks). Channels come
/// in WAV order (front left, front right, centre, LFE, ...), not Vorbis's.
/// Pages lost to damage read as silence, so that later frames keep their
/// positions.
class VorbisDecoder final : public DecoderBase {
 public:
  /// Takes `file`; throws NoAudio when it holds no Vorbis stream.
  explicit VorbisDecoder(File file);
  ~VorbisDecoder() override;
  VorbisDecoder(const VorbisDecoder&) = delete;
  VorbisDecoder& operator=(const VorbisDecoder&) = delete;

  unsigned Rate() const override { return rate_; }
  unsigned Channels() const override { return channels_; }

 protected:
  bool SeekFrame(std::uint64_t frame) override;
  std::size_t ReadFrames(float* buffer, std::size_t frames) override;
  std::uint64_t NominalLength() override;

 private:
  bool SameFormat(int section);
  bool DecodeBlock();
  std::size_t Drain(float* buffer, std::size_t frames);

  File file_;
  BufferedReader reader_;
  OggVorbis_File vorbis_{};
  unsigned rate_ = 0;
  unsigned channels_ = 0;
  std::uint64_t nextFrame_ = 0;  // Position of the frame after the last decoded.
  std::vector<float> block_;     // Decoded frames not yet read, interleaved.
  std::size_t blockOffset_ = 0;  // Floats of block_ already read.
};

}  // namespace audio
