#pragma once

#include <mpg123.h>

#include <memory>

#include "audio/buffered_reader.h"
#include "audio/decoder_base.h"
#include "audio/file.h"

namespace audio {

/// MPEG audio layers 1 to 3 through libmpg123: gapless (the encoder's delay
/// and padding that a LAME/Info header declares are removed), decoded from
/// the current position as it is read, and positioned exactly through a frame
/// index built by a scan of the frame headers when the file is opened. A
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

 protected:
  bool SeekFrame(std::uint64_t frame) override;
  std::size_t ReadFrames(float* buffer, std::size_t frames) override;
  std::uint64_t NominalLength() override { return nominal_length_; }

 private:
  struct HandleDeleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
  };

  void Configure();
  void OpenStream();
  void BuildIndex();
  void EndStreamAt(std::uint64_t offset);
  bool SameFormat();

  File file_;
  BufferedReader reader_;
  std::unique_ptr<mpg123_handle, HandleDeleter> handle_;
  unsigned rate_ = 0;
  unsigned channels_ = 0;
  std::uint64_t nominal_length_ = 0;
};

}  // namespace audio
