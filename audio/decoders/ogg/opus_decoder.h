// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <vector>

#include "audio/access/buffered_reader.h"
#include "audio/access/file.h"
#include "audio/decoders/ogg/ogg_chain_decoder.h"
#include "audio/decoders/ogg/opusfile_functions.h"

namespace audio {

/// Ogg Opus through libopusfile (what opusdec plays), at 48,000 Hz: its
/// channel mapping applied, the links of a chained stream one after another
/// and the header's gain applied. Channels come in WAV order. A seek starts
/// decoding far enough before its frame that what follows is what a decode
/// from the start gives, sample for sample for CELT (music), within -45 dB
/// for SILK (speech at low rates).
class OpusDecoder final : public OggChainDecoder {
 public:
  /// Takes `file`; throws NoAudio when it holds no Opus stream, and
  /// std::runtime_error when libopusfile cannot be loaded.
  explicit OpusDecoder(File file);
  /// The ReplayGain fields of the first link's comments (R128_TRACK_GAIN and R128_ALBUM_GAIN, or
  /// ReplayGain's, whichever comes first), relative to the signal with the header's gain applied,
  /// which libopusfile applies.
  StoredGain Gains() const override { return gains_; }

 protected:
  std::uint64_t LinkLength(std::size_t link) override;
  std::uint64_t SeekLink(std::size_t link, std::uint64_t frame) override;
  bool Decode(Block& block) override;

 private:
  struct Closer {
    void operator()(OggOpusFile* opus) const;
  };

  File file_;
  BufferedReader reader_;
  std::unique_ptr<OggOpusFile, Closer> opus_;
  std::vector<float> decoded_;
  StoredGain gains_;  // What libopusfile decodes, in Vorbis order.
};

}  // namespace audio
