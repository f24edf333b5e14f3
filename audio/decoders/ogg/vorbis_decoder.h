// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <vorbis/vorbisfile.h>

#include <memory>
#include <vector>

#include "audio/access/buffered_reader.h"
#include "audio/access/file.h"
#include "audio/decoders/ogg/ogg_chain_decoder.h"

namespace audio {

/// Ogg Vorbis through libvorbisfile, decoded as its ov_read decodes it
/// (what oggdec plays): the links of a chained stream one after another,
/// pages lost to damage skipped and granule positions that jump or leave
/// holes followed by nothing (no silence stands in for them). Seeks are
/// exact to the frame of that decode: through libvorbisfile's own seek in
/// a link whose granule positions agree with it, by decoding from the
/// link's start in one whose do not. Channels come in WAV order.
class VorbisDecoder final : public OggChainDecoder {
 public:
  /// Takes `file`; throws NoAudio when it holds no Vorbis stream.
  explicit VorbisDecoder(File file);
  VorbisDecoder(const VorbisDecoder&) = delete;
  VorbisDecoder& operator=(const VorbisDecoder&) = delete;
  ~VorbisDecoder() override;
  /// The ReplayGain fields of the first link's comments.
  StoredGain Gains() const override { return gains_; }

 protected:
  std::uint64_t LinkLength(std::size_t link) override;
  bool LinkHolds(std::size_t link, std::uint64_t frame) override;
  std::uint64_t SeekLink(std::size_t link, std::uint64_t frame) override;
  bool Decode(Block& block) override;

 private:
  // The libvorbisfile handle, cleared when it was opened.
  struct Handle {
    OggVorbis_File file{};
    bool open = false;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      if (open) ov_clear(&file);
    }
  };

  // What a link decodes to, found from its packets' block sizes and its
  // granule positions without decoding, as far as lengths and seeks have
  // needed.
  class LinkScan;
  LinkScan& Scan(std::size_t link);

  File file_;
  StoredGain gains_;
  BufferedReader reader_;
  Handle vorbis_;
  std::vector<std::unique_ptr<LinkScan>> scans_;  // One a link, made when first needed.
};

}  // namespace audio
