// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/access/file.h"
#include "audio/decoder/decoder.h"

namespace audio {

/// FLAC through libFLAC's stream decoder, as `flac -d -F` decodes it: every
/// bit depth from 4 to 32, fixed and variable block sizes, a stream without
/// its `fLaC` header and metadata, and damage skipped, a lost or corrupt
/// frame reading as silence so that later frames keep their positions.
///
/// A file whose STREAMINFO is whole and agrees with its first and last
/// frames is read directly, positioned by libFLAC's exact seek. Any other
/// file (no STREAMINFO, no total length, a last frame that does not end at
/// the stated length: streams joined from several files, say) is indexed
/// once, frame by frame, when opened; its frames then set the format, and
/// where the rate or channel count changes a new part begins.
class FlacDecoder final : public Decoder {
 public:
  /// Takes `file`; throws NoAudio when it holds no FLAC frame libFLAC can
  /// decode.
  explicit FlacDecoder(File file);
  ~FlacDecoder() override;
  FlacDecoder(const FlacDecoder&) = delete;
  FlacDecoder& operator=(const FlacDecoder&) = delete;

  unsigned Rate() const override { return parts_[part_].rate; }
  unsigned Channels() const override { return parts_[part_].channels; }
  /// The ReplayGain fields of the VORBIS_COMMENT block.
  StoredGain Gains() const override { return gains_; }
  std::uint64_t Length() override { return parts_[part_].length; }
  void Seek(std::uint64_t frame) override { SeekInside(frame); }
  bool SeekInside(std::uint64_t frame) override;
  std::size_t PartCount() override { return parts_.size(); }
  void SelectPart(std::size_t part) override;
  /// Throws DecodingStopped where the stream ends or fails before the end
  /// of the part, or where a directly read file changes its format, starts
  /// its numbers again or goes on past its stated end.
  std::size_t Read(float* buffer, std::size_t frames) override;

 private:
  /// A frame as libFLAC delivered it, converted to interleaved floats.
  struct DecodedFrame {
    std::uint64_t number = 0;  // The sample number its header gives.
    unsigned rate = 0;
    unsigned channels = 0;
    std::uint32_t frames = 0;
    std::vector<float> samples;
    bool corrupt = false;  // Its checksum failed: libFLAC gives silence.
    bool ready = false;    // Delivered and not yet taken.
  };
  /// A frame of an indexed file.
  struct IndexedFrame {
    std::uint64_t offset = 0;    // Byte where the search for it begins.
    std::uint64_t number = 0;    // Its header's sample number.
    std::uint64_t position = 0;  // Its first frame, counted in its part.
    std::uint32_t frames = 0;
  };
  /// A stretch of the signal of one rate and channel count.
  struct Part {
    unsigned rate = 0;
    unsigned channels = 0;
    std::uint64_t length = 0;
    std::vector<IndexedFrame> frames;  // Empty for a directly read file.
  };
  struct StreamDeleter {
    void operator()(FLAC__StreamDecoder* stream) const;
  };

  static FLAC__StreamDecoderReadStatus ReadBytes(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 std::size_t* bytes, void* decoder);
  static FLAC__StreamDecoderSeekStatus SeekBytes(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                                 void* decoder);
  static FLAC__StreamDecoderTellStatus TellBytes(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                 void* decoder);
  static FLAC__StreamDecoderLengthStatus LengthBytes(const FLAC__StreamDecoder*,
                                                     FLAC__uint64* length, void* decoder);
  static FLAC__bool AtEnd(const FLAC__StreamDecoder*, void* decoder);
  static FLAC__StreamDecoderWriteStatus WriteFrame(const FLAC__StreamDecoder*,
                                                   const FLAC__Frame* frame,
                                                   const FLAC__int32* const channels[],
                                                   void* decoder);
  static void TakeMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                           void* decoder);
  static void NoteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                        void* decoder);

  /// Decodes until a frame is delivered; false at the end or when libFLAC
  /// cannot go on.
  bool DecodeNext();
  /// Makes libFLAC search for the next frame from byte `offset`.
  void RestartAt(std::uint64_t offset);
  std::optional<DecodedFrame> FirstFrame();
  /// The last frame in the file, without its samples.
  std::optional<DecodedFrame> LastFrame();
  /// Whether STREAMINFO, which states a total, agrees with the frames: the
  /// first and last, and those found at a few bytes between, which must be
  /// of its format and numbered in order.
  bool ReadsDirectly(const DecodedFrame& first, const DecodedFrame& last);
  /// Decodes the whole file, making the parts and their frames' index.
  void Index();
  void SeekDirect(std::uint64_t frame);
  void SeekIndexed(std::uint64_t frame);
  /// Why a directly read file's frame does not fit its part, if it does not.
  std::optional<std::string> FormatChange() const;
  /// Places an indexed file's frame by its index entry; false when it has
  /// none near the one expected.
  bool PlaceIndexed();
  /// Makes the next frame of the part the block being read; false, with
  /// stopReason_ set, when none can come.
  bool TakeFrame();
  [[noreturn]] void Stop(const std::string& reason) const;

  File file_;
  std::uint64_t offset_ = 0;      // Where libFLAC reads next, in bytes.
  std::uint64_t audioStart_ = 0;  // Where the frames begin, in bytes.
  std::string readError_;         // Why the last read failed, if it did.
  bool checksumFailed_ = false;   // libFLAC found the frame it decodes corrupt.
  std::string stopReason_;        // Why the last TakeFrame found no frame.
  std::unique_ptr<FLAC__StreamDecoder, StreamDeleter> stream_;
  std::optional<FLAC__StreamMetadata_StreamInfo> info_;
  StoredGain gains_;
  DecodedFrame frame_;
  bool indexed_ = false;
  std::vector<Part> parts_;
  std::size_t part_ = 0;
  std::uint64_t position_ = 0;     // The next frame Read returns, in the part.
  std::vector<float> block_;       // The decoded frame being read, interleaved.
  std::uint64_t blockStart_ = 0;   // Its first frame's position in the part.
  std::uint64_t blockFrames_ = 0;  // Its frames.
  std::size_t nextIndexed_ = 0;    // The index entry of the next frame decoded.
  // Of a directly read file, the number of the frame after the block, where
  // it has been read on from the one before.
  std::optional<std::uint64_t> following_;
};

}  // namespace audio
