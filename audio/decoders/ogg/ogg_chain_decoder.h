// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"

namespace audio {

/// The WAV position (front left, front right, centre, LFE, back left, back
/// right, side left, side right) that Vorbis channel `channel` of a frame of
/// `channels` channels takes (Vorbis, and Opus after it, put the centre
/// second and the LFE last). Beyond 8 channels, the channel's own.
unsigned WavPositionOfVorbisChannel(unsigned channels, unsigned channel);

/// What the decoders of Ogg streams share: a chained stream is links
/// (logical streams) one after another; consecutive links of one rate and
/// channel count make one part (Decoder::PartCount), a link of another
/// format starts the next. Lengths, seeks and reads go across the links of
/// a part; reading from the start needs no length, so that a file played
/// from its first frame costs no scan.
class OggChainDecoder : public Decoder {
 public:
  unsigned Rate() const final { return links_[parts_[part_].first].rate; }
  unsigned Channels() const final { return links_[parts_[part_].first].channels; }
  std::uint64_t Length() final;
  void Seek(std::uint64_t frame) final;
  bool SeekInside(std::uint64_t frame) final;
  bool HoldsAudio() final;
  std::size_t PartCount() final { return parts_.size(); }
  void SelectPart(std::size_t part) final;
  std::size_t Read(float* buffer, std::size_t frames) final;

 protected:
  /// The format of one link.
  struct LinkFormat {
    unsigned rate = 0;      ///< Frames per second.
    unsigned channels = 0;  ///< Channels per frame.
  };
  /// Frames decoded from one link, interleaved in WAV order.
  struct Block {
    std::size_t link = 0;
    std::vector<float> samples;
    std::size_t offset = 0;  ///< Floats already read.
  };

  /// `path` names the file in error messages.
  explicit OggChainDecoder(std::string path) : path_(std::move(path)) {}
  /// Gives each link's format (one link at least), in the stream's order:
  /// called once, by the constructor of the derived decoder.
  void SetLinks(const std::vector<LinkFormat>& links);
  const std::string& Path() const { return path_; }
  const LinkFormat& Format(std::size_t link) const { return links_[link]; }
  /// Where reading is, in seconds from the start of the file: for errors.
  double Seconds();

  /// The exact number of frames link `link` decodes to.
  virtual std::uint64_t LinkLength(std::size_t link) = 0;
  /// Whether link `link` decodes to more than `frame` frames; may be found
  /// without its whole length.
  virtual bool LinkHolds(std::size_t link, std::uint64_t frame) { return frame < LinkLength(link); }
  /// Positions the library so that, once the returned number of frames
  /// decoded from `link` are dropped, the next is its frame `frame` (below
  /// its length, or 0). Throws when it cannot.
  virtual std::uint64_t SeekLink(std::size_t link, std::uint64_t frame) = 0;
  /// Fills `block` (emptied before) with the next frames the library
  /// decodes and the link they belong to. Returns false at the end of the
  /// stream; throws DecodingStopped where it cannot go on before it.
  virtual bool Decode(Block& block) = 0;

 private:
  struct Part {
    std::size_t first = 0;  // Its first link.
    std::size_t links = 0;  // How many.
  };

  std::uint64_t PartLength(std::size_t part);
  // Seek; returns whether `frame` lies inside the part.
  bool Position(std::uint64_t frame);
  // Decodes until frames of the current part wait in block_; false at its end.
  bool FramesAhead();

  std::string path_;
  std::vector<LinkFormat> links_;
  std::vector<Part> parts_;
  std::vector<std::optional<std::uint64_t>> partLengths_;
  std::size_t part_ = 0;
  std::uint64_t position_ = 0;  // Frame of the part that Read returns next.
  std::uint64_t skip_ = 0;      // Decoded frames to drop before it.
  Block block_;
  std::exception_ptr stopped_;  // A stop to report with the next Read.
};

}  // namespace audio
