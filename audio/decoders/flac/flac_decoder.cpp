// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/flac/flac_decoder.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

#include "audio/decoders/flac/flac_functions.h"

namespace audio {
namespace {

// The last frame is looked for in this many bytes before the end at first
// (more where STREAMINFO states larger frames), four times as many each time
// none is found.
constexpr std::uint64_t kTailBytes = 64 * 1024;
// Of an indexed file, a frame whose header's sample number lies at most this
// many seconds past the end of the frame before it follows lost frames,
// which read as silence; a larger jump, or one back, starts a joined stream,
// whose frames follow on directly.
constexpr std::uint64_t kLongestLoss = 60;
// Index entries after the expected one that a decoded frame is matched with:
// a damaged stretch may decode differently after a seek into it.
constexpr std::size_t kMatchReach = 4;
// A file taken to be read directly is checked at this many evenly spaced
// bytes between its first and last frames.
constexpr std::uint64_t kProbes = 8;

}  // namespace

void FlacDecoder::StreamDeleter::operator()(FLAC__StreamDecoder* stream) const {
  Flac().decoder_delete(stream);
}

FLAC__StreamDecoderReadStatus FlacDecoder::ReadBytes(const FLAC__StreamDecoder*,
                                                     FLAC__byte buffer[], std::size_t* bytes,
                                                     void* decoder) {
  auto& self = *static_cast<FlacDecoder*>(decoder);
  try {
    *bytes = self.file_.ReadAt(buffer, *bytes, self.offset_);
  } catch (const std::exception& error) {
    // Exceptions must not pass through libFLAC's C frames.
    self.readError_ = error.what();
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  self.offset_ += *bytes;
  return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                     : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus FlacDecoder::SeekBytes(const FLAC__StreamDecoder*,
                                                     FLAC__uint64 offset, void* decoder) {
  static_cast<FlacDecoder*>(decoder)->offset_ = offset;
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus FlacDecoder::TellBytes(const FLAC__StreamDecoder*,
                                                     FLAC__uint64* offset, void* decoder) {
  *offset = static_cast<FlacDecoder*>(decoder)->offset_;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus FlacDecoder::LengthBytes(const FLAC__StreamDecoder*,
                                                         FLAC__uint64* length, void* decoder) {
  *length = static_cast<FlacDecoder*>(decoder)->file_.Size();
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool FlacDecoder::AtEnd(const FLAC__StreamDecoder*, void* decoder) {
  const auto& self = *static_cast<FlacDecoder*>(decoder);
  return self.offset_ >= self.file_.Size();
}

FLAC__StreamDecoderWriteStatus FlacDecoder::WriteFrame(const FLAC__StreamDecoder*,
                                                       const FLAC__Frame* frame,
                                                       const FLAC__int32* const channels[],
                                                       void* decoder) {
  auto& self = *static_cast<FlacDecoder*>(decoder);
  const FLAC__FrameHeader& header = frame->header;
  // A frame that leaves its depth or rate to a STREAMINFO the stream lacks
  // is passed over.
  if (header.bits_per_sample == 0 || header.bits_per_sample > 32 || header.channels == 0 ||
      header.sample_rate == 0) {
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  DecodedFrame& decoded = self.frame_;
  decoded.number = header.number.sample_number;
  decoded.rate = header.sample_rate;
  decoded.channels = header.channels;
  decoded.frames = header.blocksize;
  // The scale of libsndfile's integer WAV, so that a reference decode written
  // as WAV reads back as the same floats.
  const float scale = std::ldexp(1.0f, 1 - static_cast<int>(header.bits_per_sample));
  try {
    decoded.samples.resize(std::size_t{header.blocksize} * header.channels);
  } catch (const std::bad_alloc&) {
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  for (unsigned channel = 0; channel < header.channels; ++channel) {
    for (std::uint32_t i = 0; i < header.blocksize; ++i) {
      decoded.samples[std::size_t{i} * header.channels + channel] =
          static_cast<float>(channels[channel][i]) * scale;
    }
  }
  decoded.corrupt = self.checksumFailed_;
  self.checksumFailed_ = false;
  decoded.ready = true;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacDecoder::TakeMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                               void* decoder) {
  if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
    static_cast<FlacDecoder*>(decoder)->info_ = metadata->data.stream_info;
  } else if (metadata->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
    const FLAC__StreamMetadata_VorbisComment& comments = metadata->data.vorbis_comment;
    for (FLAC__uint32 index = 0; index < comments.num_comments; ++index) {
      const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[index];
      TakeGainComment({reinterpret_cast<const char*>(entry.entry), entry.length},
                      static_cast<FlacDecoder*>(decoder)->gains_);
    }
  }
}

void FlacDecoder::NoteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                            void* decoder) {
  // Lost sync and corrupt frames are passed over as `flac -F` passes them:
  // the positions of the frames after them tell what was lost. A corrupt
  // frame is reported before libFLAC delivers it as silence.
  if (status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH) {
    static_cast<FlacDecoder*>(decoder)->checksumFailed_ = true;
  }
}

FlacDecoder::FlacDecoder(File file) : file_(std::move(file)) {
  const FlacFunctions& flac = Flac();
  stream_.reset(flac.decoder_new());
  if (!stream_) throw std::bad_alloc();
  flac.set_metadata_respond(stream_.get(), FLAC__METADATA_TYPE_VORBIS_COMMENT);
  if (flac.init_stream(stream_.get(), ReadBytes, SeekBytes, TellBytes, LengthBytes, AtEnd,
                       WriteFrame, TakeMetadata, NoteError,
                       this) != FLAC__STREAM_DECODER_INIT_STATUS_OK ||
      !flac.process_until_end_of_metadata(stream_.get())) {
    throw NoAudio(file_.Path());
  }
  // Without metadata libFLAC has already taken the first frame's sync code:
  // the frames are searched for from the start.
  FLAC__uint64 start = 0;
  if (info_ && flac.get_decode_position(stream_.get(), &start)) audioStart_ = start;
  const auto first = FirstFrame();
  if (!first) throw NoAudio(file_.Path());
  const auto last = info_ && info_->total_samples > 0 ? LastFrame() : std::nullopt;
  if (last && ReadsDirectly(*first, *last)) {
    parts_.push_back({info_->sample_rate, info_->channels, info_->total_samples, {}});
    SeekDirect(0);
    return;
  }
  indexed_ = true;
  Index();
  if (parts_.empty()) throw NoAudio(file_.Path());
  SeekIndexed(0);
}

FlacDecoder::~FlacDecoder() = default;

void FlacDecoder::RestartAt(std::uint64_t offset) {
  Flac().flush(stream_.get());
  offset_ = offset;
  frame_.ready = false;
}

bool FlacDecoder::DecodeNext() {
  const FlacFunctions& flac = Flac();
  while (!frame_.ready) {
    if (flac.get_state(stream_.get()) >= FLAC__STREAM_DECODER_END_OF_STREAM) return false;
    if (!flac.process_single(stream_.get())) return false;
  }
  return true;
}

std::optional<FlacDecoder::DecodedFrame> FlacDecoder::FirstFrame() {
  RestartAt(audioStart_);
  if (!DecodeNext()) return std::nullopt;
  return frame_;
}

std::optional<FlacDecoder::DecodedFrame> FlacDecoder::LastFrame() {
  const std::uint64_t size = file_.Size();
  std::uint64_t window =
      std::max<std::uint64_t>(kTailBytes, 2 * std::uint64_t{info_ ? info_->max_framesize : 0});
  for (;;) {
    const std::uint64_t start = size > audioStart_ + window ? size - window : audioStart_;
    RestartAt(start);
    std::optional<DecodedFrame> last;
    while (DecodeNext()) {
      frame_.ready = false;
      last = DecodedFrame{frame_.number, frame_.rate, frame_.channels, frame_.frames, {}};
    }
    if (last || start == audioStart_) return last;
    window *= 4;
  }
}

bool FlacDecoder::ReadsDirectly(const DecodedFrame& first, const DecodedFrame& last) {
  const auto stated = [this](const DecodedFrame& frame) {
    return frame.rate == info_->sample_rate && frame.channels == info_->channels;
  };
  if (!stated(first) || !stated(last) || last.number + last.frames != info_->total_samples) {
    return false;
  }
  // Streams joined from several files can begin and end as their first file
  // does (the same format, the same length): a frame of another format, or
  // numbers that start again, in between tell them apart from one stream.
  // A corrupt frame's samples are lost anyway; its header proves nothing.
  const std::uint64_t bytes = file_.Size() - audioStart_;
  std::uint64_t previous = first.number;
  for (std::uint64_t probe = 1; probe < kProbes; ++probe) {
    RestartAt(audioStart_ + bytes * probe / kProbes);
    if (!DecodeNext()) break;
    frame_.ready = false;
    if (frame_.corrupt) continue;
    if (!stated(frame_) || frame_.number < previous || frame_.number > last.number) return false;
    previous = frame_.number;
  }
  return true;
}

void FlacDecoder::Index() {
  RestartAt(audioStart_);
  std::uint64_t searchFrom = audioStart_;
  while (DecodeNext()) {
    frame_.ready = false;
    if (parts_.empty() || parts_.back().rate != frame_.rate ||
        parts_.back().channels != frame_.channels) {
      parts_.push_back({frame_.rate, frame_.channels, 0, {}});
    }
    Part& part = parts_.back();
    std::uint64_t position = 0;
    if (!part.frames.empty()) {
      const IndexedFrame& before = part.frames.back();
      const std::uint64_t expected = before.number + before.frames;
      position = before.position + before.frames;
      if (frame_.number > expected && frame_.number - expected <= kLongestLoss * part.rate) {
        position += frame_.number - expected;
      }
    }
    part.frames.push_back({searchFrom, frame_.number, position, frame_.frames});
    part.length = position + frame_.frames;
    FLAC__uint64 end = 0;
    if (Flac().get_decode_position(stream_.get(), &end)) searchFrom = end;
  }
}

bool FlacDecoder::SeekInside(std::uint64_t frame) {
  if (frame >= Length()) {
    position_ = Length();
    blockStart_ = 0;
    blockFrames_ = 0;
    return false;
  }
  if (indexed_) {
    SeekIndexed(frame);
  } else {
    SeekDirect(frame);
  }
  return true;
}

void FlacDecoder::SelectPart(std::size_t part) {
  part_ = part;
  SeekInside(0);
}

void FlacDecoder::SeekDirect(std::uint64_t frame) {
  position_ = frame;
  blockStart_ = 0;
  blockFrames_ = 0;
  following_.reset();
  // libFLAC's seek delivers the frame that holds its target, cut to start
  // there. It is asked for a frame two blocks before the target, and the
  // frames before the target are dropped: a damaged frame there may hide
  // the one after it from a decode that went through it, which a seek
  // straight to that frame would find. Where the block size is fixed, the
  // seek goes to the start of a block, as a decode from the start reaches
  // it: libFLAC sizes the silence it gives for lost frames by the block
  // before them. Where the seek fails (damage at its target), it is asked
  // for earlier and earlier frames.
  const std::uint64_t block =
      info_->min_blocksize == info_->max_blocksize && info_->max_blocksize > 0
          ? info_->max_blocksize
          : 1;
  const std::uint64_t preroll = 2 * std::max<std::uint64_t>(info_->max_blocksize, 4096);
  for (std::uint64_t back = preroll;; back *= 4) {
    const std::uint64_t start = frame > back ? (frame - back) / block * block : 0;
    if (start == 0) break;
    frame_.ready = false;
    if (Flac().seek_absolute(stream_.get(), start)) return;
    Flac().flush(stream_.get());
  }
  RestartAt(audioStart_);
}

void FlacDecoder::SeekIndexed(std::uint64_t frame) {
  const std::vector<IndexedFrame>& frames = parts_[part_].frames;
  const auto after = std::upper_bound(
      frames.begin(), frames.end(), frame,
      [](std::uint64_t target, const IndexedFrame& entry) { return target < entry.position; });
  nextIndexed_ = after == frames.begin() ? 0 : static_cast<std::size_t>(after - frames.begin() - 1);
  RestartAt(frames[nextIndexed_].offset);
  position_ = frame;
  blockStart_ = 0;
  blockFrames_ = 0;
}

std::optional<std::string> FlacDecoder::FormatChange() const {
  const Part& part = parts_[part_];
  if (frame_.rate != part.rate) {
    return "the sample rate changes from " + std::to_string(part.rate) + " to " +
           std::to_string(frame_.rate) + " Hz";
  }
  if (frame_.channels != part.channels) {
    return "the channel count changes from " + std::to_string(part.channels) + " to " +
           std::to_string(frame_.channels);
  }
  return std::nullopt;
}

bool FlacDecoder::PlaceIndexed() {
  const std::vector<IndexedFrame>& frames = parts_[part_].frames;
  const std::size_t end = std::min(frames.size(), nextIndexed_ + kMatchReach);
  for (std::size_t entry = nextIndexed_; entry < end; ++entry) {
    if (frames[entry].number == frame_.number && frames[entry].frames == frame_.frames &&
        frame_.channels == parts_[part_].channels) {
      blockStart_ = frames[entry].position;
      nextIndexed_ = entry + 1;
      return true;
    }
  }
  return false;
}

bool FlacDecoder::TakeFrame() {
  constexpr const char* kEarlyEnd = "the stream ends before its last frame";
  for (;;) {
    if (indexed_ && nextIndexed_ >= parts_[part_].frames.size()) {
      stopReason_ = kEarlyEnd;
      return false;
    }
    if (!DecodeNext()) {
      stopReason_ = readError_.empty() ? kEarlyEnd : readError_;
      return false;
    }
    if (!indexed_) {
      // A directly read file was taken to hold one format; the frame stays
      // undelivered, so that every later read stops here too.
      // A corrupt frame whose header changed the format is silence, as any
      // corrupt frame.
      auto change = FormatChange();
      if (change && frame_.corrupt) {
        frame_.samples.assign(std::size_t{frame_.frames} * Channels(), 0.0f);
      } else if (change) {
        stopReason_ = *change;
        return false;
      }
      // Numbers that go back start another stream joined on, whose frames
      // a direct read cannot place.
      if (following_ && frame_.number < *following_ && !frame_.corrupt) {
        stopReason_ = "another stream begins";
        return false;
      }
      blockStart_ = frame_.number;
      following_ = frame_.number + frame_.frames;
    }
    const bool placed = !indexed_ || PlaceIndexed();
    frame_.ready = false;
    if (placed) {
      block_.swap(frame_.samples);
      blockFrames_ = frame_.frames;
      return true;
    }
  }
}

void FlacDecoder::Stop(const std::string& reason) const {
  throw DecodingStopped(file_.Path(), static_cast<double>(position_) / Rate(), reason);
}

std::size_t FlacDecoder::Read(float* buffer, std::size_t frames) {
  const Part& part = parts_[part_];
  if (position_ >= part.length) {
    // Frames after the stated end of a directly read file belong to
    // another stream joined on, which the read cannot play.
    if (!indexed_ && blockFrames_ > 0 && blockStart_ + blockFrames_ >= part.length &&
        DecodeNext()) {
      Stop("frames follow the end its header states");
    }
    return 0;
  }
  frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, part.length - position_));
  const unsigned channels = part.channels;
  std::size_t done = 0;
  while (done < frames) {
    float* out = buffer + done * channels;
    const std::size_t wanted = frames - done;
    std::size_t got = 0;
    if (position_ < blockStart_) {
      // Frames lost to damage before this one.
      got = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, blockStart_ - position_));
      std::fill_n(out, got * channels, 0.0f);
    } else if (position_ < blockStart_ + blockFrames_) {
      const auto offset = static_cast<std::size_t>(position_ - blockStart_);
      got = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, blockFrames_ - offset));
      std::copy_n(block_.begin() + static_cast<long>(offset * channels), got * channels, out);
    } else if (!TakeFrame()) {
      if (done > 0) break;
      Stop(stopReason_);
    }
    position_ += got;
    done += got;
  }
  return done;
}

}  // namespace audio
