// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <mpg123.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/access/buffered_reader.h"
#include "audio/access/file.h"
#include "audio/decoder/decoder_base.h"
#include "audio/decoders/mpeg/mpeg_index.h"

#ifdef _WIN32
// Offsets of files of any size: the build asks for libmpg123's 64-bit
// functions (_FILE_OFFSET_BITS), which this keeps from being lost.
static_assert(sizeof(off_t) == 8, "libmpg123's offsets must have 64 bits");
#endif

namespace audio {

/// The bytes of a file that libmpg123 reads as one stream: from byte
/// `begin` of `reader`, where its positions count from, to the reader's end.
struct MpegStreamWindow {
  BufferedReader* reader = nullptr;
  std::uint64_t begin = 0;
};

/// One stream of MPEG audio frames of one sampling rate, layer and version
/// through libmpg123: gapless (the encoder's delay and padding that a
/// LAME/Info header declares are removed), decoded from the current position
/// as it is read, and positioned exactly through a frame index built by a
/// scan of the frame headers, which reaches only as far into the file as
/// the seeks so far (the whole file once the length is asked). A seek far
/// past the scan in a stream of constant bitrate goes straight to its
/// frame's computed offset instead, when the frames there are where the
/// layout learned from the first ones puts them (see MpegConstantLayout).
/// Every frame is decoded to the channel count of the first (mono frames of
/// a stereo stream on both channels, stereo frames of a mono stream mixed),
/// as mpg123 does when told a channel count. The stream ends at the first
/// frame of another sampling rate, layer or version.
class MpegStreamDecoder final : public DecoderBase {
 public:
  /// Decodes the bytes of `file` (which must outlive the decoder) from
  /// `begin` to `end`, a stream whose first frame lies at or after `begin`
  /// (past any ID3v2 tags); without `end`, to where the tags at the end of
  /// the file begin. Throws NoAudio when they hold no MPEG audio.
  MpegStreamDecoder(const File& file, std::uint64_t begin, std::optional<std::uint64_t> end);
  MpegStreamDecoder(const MpegStreamDecoder&) = delete;
  MpegStreamDecoder& operator=(const MpegStreamDecoder&) = delete;

  unsigned Rate() const override { return rate_; }
  unsigned Channels() const override { return channels_; }
  /// Decodes the first frame, scanning no further.
  bool HoldsAudio() override { return SeekInside(0); }

  /// The byte offset where the stream ends.
  std::uint64_t End() const { return reader_.Size(); }
  /// The byte offset of the stream's first audio frame (after tags and the
  /// LAME/Info frame).
  std::uint64_t FirstFrameOffset() const { return firstFrameOffset_; }
  /// Scans the whole stream; the byte offset of the first frame of another
  /// format that starts a stream of its own, where this one ends.
  std::optional<std::uint64_t> FormatChange();
  /// The levels the ID3v2 tags at the start state (for a stream that
  /// begins the file), else those of the LAME extension.
  StoredGain Gains() const override { return gains_; }

 protected:
  bool SeekFrame(std::uint64_t frame) override;
  bool SeekLibrary(std::uint64_t frame);
  bool GoesOnPastAnnouncedEnd(std::uint64_t frame);
  std::size_t ReadKept(float* buffer, std::size_t frames);
  void LearnAnnouncedEnd();
  std::size_t ReadFrames(float* buffer, std::size_t frames) override;
  std::uint64_t NominalLength() override;
  bool EndsAtDamage() override { return endsAtDamage_; }
  std::string StopReason() override;

 private:
  struct HandleDeleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
  };

  void Configure(long channels);
  void OpenStream();
  void Restart();
  void ForgetOpening();
  std::size_t ReadLibrary(float* buffer, std::size_t frames);
  void StartIndex();
  void CompleteIndex();
  bool SetIndex(const std::vector<off_t>& offsets, off_t step);
  bool ExtendIndexTo(std::uint64_t frame);
  bool JumpIndexTo(std::uint64_t frame);
  const MpegConstantLayout* Layout();
  bool ConstantBitrate();
  void EndStreamAt(std::uint64_t offset);
  bool SameFormat();
  bool FramesFollow(std::uint64_t offset);

  BufferedReader reader_;
  MpegStreamWindow window_;
  std::unique_ptr<mpg123_handle, HandleDeleter> handle_;
  unsigned rate_ = 0;
  unsigned channels_ = 0;
  std::uint64_t nominalLength_ = 0;
  // A seek to frame 0 must give the frames of a fresh library again (a
  // seek there keeps some of the state of the frames decoded before, which
  // differs in rounding from the decode that mpg123 gives): the frames the
  // library delivered since it was opened, while they are few and it has
  // not been positioned (`openingWhole_`), are kept to be read again from
  // `replayed_`; else it is opened again.
  std::vector<float> opening_;
  bool openingWhole_ = true;
  std::size_t replayed_ = 0;
  bool libraryScanned_ = false;
  // Header scan, extended as far as seeks need it until the length is asked.
  BufferedReader scanReader_;
  std::optional<MpegFrameScanner> scanner_;
  std::uint64_t firstFrameOffset_ = 0;
  bool indexComplete_ = false;
  std::optional<std::uint64_t> formatChange_;
  // Learned at the first seek that can use it; nothing for a stream that
  // does not keep to one, or once a seek found it broken.
  std::optional<MpegConstantLayout> layout_;
  bool layoutLearned_ = false;
  // What the LAME/Info tag announces: the MPEG frames of audio, the
  // decoded frames after trimming, the frames trimmed before them and where
  // the frames after them begin (untrimmed).
  struct AnnouncedEnd {
    std::uint64_t frames = 0;
    std::uint64_t length = 0;
    std::uint64_t delay = 0;
    std::uint64_t join = 0;
  };
  std::optional<AnnouncedEnd> announced_;
  StoredGain gains_;
  // Whether the stream goes on past the announced end and the decoder
  // trims instead of the library, and the frame read next then.
  bool joined_ = false;
  std::uint64_t position_ = 0;
  long outputChannels_ = 0;
  // Whether reading gave up looking for the next frame in damage that
  // frames of the stream follow, and has decoded none since (nor sought).
  bool endsAtDamage_ = false;
};

/// MPEG audio layers 1 to 3 (see MpegStreamDecoder). A file whose sampling
/// rate, layer or version changes midway holds one part for each stream of
/// one format, decoded as a stream of its own (as mpg123 decodes each).
/// Finding the parts costs nothing for a file whose last frame has the
/// format of its first; only other files are scanned whole. ID3v2 tags are
/// skipped by their size, and the audio ends where the tags at the end of
/// the file begin: no tag is read beyond its header or footer.
class MpegDecoder final : public Decoder {
 public:
  /// Takes `file`; throws NoAudio when it holds no MPEG audio.
  explicit MpegDecoder(File file);

  unsigned Rate() const override { return stream_->Rate(); }
  unsigned Channels() const override { return stream_->Channels(); }
  std::uint64_t Length() override { return stream_->Length(); }
  void Seek(std::uint64_t frame) override { stream_->Seek(frame); }
  bool HoldsAudio() override { return stream_->HoldsAudio(); }
  bool SeekInside(std::uint64_t frame) override { return stream_->SeekInside(frame); }
  /// Those of the first part, whichever part is selected.
  StoredGain Gains() const override { return gains_; }
  std::size_t PartCount() override;
  void SelectPart(std::size_t part) override;
  std::size_t Read(float* buffer, std::size_t frames) override {
    return stream_->Read(buffer, frames);
  }

 private:
  void FindParts();

  File file_;
  std::unique_ptr<MpegStreamDecoder> stream_;
  // Where the tags at the end begin.
  std::uint64_t end_ = 0;
  // The byte offset each part begins at; empty until asked.
  std::vector<std::uint64_t> partBegins_;
  std::size_t part_ = 0;
  StoredGain gains_;
};

}  // namespace audio
