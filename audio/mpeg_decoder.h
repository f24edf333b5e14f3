// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <mpg123.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/buffered_reader.h"
#include "audio/decoder_base.h"
#include "audio/file.h"
#include "audio/mpeg_index.h"

namespace audio {

/// MPEG audio layers 1 to 3 through libmpg123: gapless (the encoder's delay
/// and padding that a LAME/Info header declares are removed), decoded from
/// the current position as it is read, and positioned exactly through a frame
/// index built by a scan of the frame headers, which reaches only as far into
/// the file as the seeks so far (the whole file once the length is asked). A
/// seek far past the scan in a stream of constant bitrate goes straight to
/// its frame's computed offset instead, when the frames there are where the
/// layout learned from the first ones puts them (see MpegConstantLayout). A
/// stream that changes its sampling rate, layer or channel count ends at the
/// first frame of the new format. ID3v2 tags are skipped by their size, and
/// the stream ends where the tags at the end of the file begin: no tag is
/// read beyond its header or footer.
class MpegDecoder final : public DecoderBase {
 public:
  /// Takes `file`; throws NoAudio when it holds no MPEG audio.
  explicit MpegDecoder(File file);
  MpegDecoder(const MpegDecoder&) = delete;
  MpegDecoder& operator=(const MpegDecoder&) = delete;

  unsigned Rate() const override { return rate_; }
  unsigned Channels() const override { return channels_; }
  /// Decodes the first frame, scanning no further.
  bool HoldsAudio() override { return SeekInside(0); }

 protected:
  bool SeekFrame(std::uint64_t frame) override;
  std::size_t ReadFrames(float* buffer, std::size_t frames) override;
  std::uint64_t NominalLength() override;

 private:
  struct HandleDeleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
  };

  void Configure();
  void EndAtTrailingTags();
  void OpenStream();
  void StartIndex();
  void CompleteIndex();
  bool ExtendIndexTo(std::uint64_t frame);
  bool JumpIndexTo(std::uint64_t frame);
  const MpegConstantLayout* Layout();
  bool ConstantBitrate();
  void EndStreamAt(std::uint64_t offset);
  bool SameFormat();

  File file_;
  BufferedReader reader_;
  std::unique_ptr<mpg123_handle, HandleDeleter> handle_;
  unsigned rate_ = 0;
  unsigned channels_ = 0;
  std::uint64_t nominalLength_ = 0;
  // Header scan, extended as far as seeks need it until the length is asked.
  BufferedReader scanReader_;
  std::optional<MpegFrameScanner> scanner_;
  std::uint64_t firstFrameOffset_ = 0;
  bool indexComplete_ = false;
  // Learned at the first seek that can use it; nothing for a stream that
  // does not keep to one, or once a seek found it broken.
  std::optional<MpegConstantLayout> layout_;
  bool layoutLearned_ = false;
};

}  // namespace audio
