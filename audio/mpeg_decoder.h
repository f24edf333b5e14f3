#pragma once

#include <mpg123.h>

#include <memory>

#include "audio/buffered_reader.h"
#include "audio/decoder_base.h"
#include "audio/file.h"
#include "audio/mpeg_index.h"
#include <optional>

namespace audio {

/// MPEG audio layers 1 to 3 through libmpg123: gapless (the encoder's delay
/// and padding that a LAME/Info header declares are removed), decoded from
/// the current position as it is read, and positioned exactly through a frame
/// index built by a scan of the frame headers, which reaches only as far into
/// the file as the seeks so far (the whole file once the length is asked). A
/// stream that changes its sampling rate, layer or channel count ends at the
/// first frame of the new format.
class MpegDecoder final : public DecoderBase {
 public:
  /// Takes `file`; throws std::runtime_error when it holds no MPEG audio.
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
  void OpenStream();
  void StartIndex();
  void CompleteIndex();
  bool ExtendIndexTo(std::uint64_t frame);
  void EndStreamAt(std::uint64_t offset);
  bool SameFormat();

  File file_;
  BufferedReader reader_;
  std::unique_ptr<mpg123_handle, HandleDeleter> handle_;
  unsigned rate_ = 0;
  unsigned channels_ = 0;
  std::uint64_t nominal_length_ = 0;
  // Header scan, extended as far as seeks need it until the length is asked.
  BufferedReader scan_reader_;
  std::optional<MpegFrameScanner> scanner_;
  bool index_complete_ = false;
};

}  // namespace audio
