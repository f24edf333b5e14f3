// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/mpeg/mpeg_decoder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decoder/tags.h"
#include "audio/decoders/mpeg/mpeg_index.h"

namespace audio {
namespace {

// Frames decoded ahead of a seek target so that the bit reservoir of a VBR
// stream is full again (4, the library's default, gives silence after some
// seeks).
constexpr long kSeekPreframes = 10;
// Targets (in decoded frames) before this lie within the preframes of the
// first MPEG frames (of 1,152 frames at most, after a delay of one or two).
constexpr std::uint64_t kFreshSeekFrames = (kSeekPreframes - 2) * 576;
// Decoded frames before the end that a LAME/Info tag announces from which a
// stream that goes on is decoded through that end (two MPEG frames).
constexpr std::uint64_t kAnnouncedEndMargin = 2 * 1152;
// The delay of the decoder itself, which the library adds to the encoder's
// delay and takes from its padding.
constexpr long kDecoderDelay = 529;
// Frames between two entries of the seek index: a seek parses at most this
// many headers past an entry, and the index of an hour's file stays small.
constexpr unsigned kIndexStep = 16;
// A few MPEG frames past a seek's target cover the encoder's delay, which
// the library adds to every position.
constexpr std::uint64_t kMarginFrames = 8;
// How far past the scan a seek must lie for a jump to its computed offset
// (a read or two) to save more than scanning there costs.
constexpr std::uint64_t kJumpFrames = 256;
// Reads are few and large for the header scan, smaller for decoding.
constexpr std::size_t kScanBlockBytes = 256 * 1024;
// The last frames, read to tell whether a file ends in another format.
constexpr std::size_t kTailBlockBytes = 8 * 1024;
// The first frames a library delivers after opening, kept so that a seek
// back to frame 0 (after a look at the first frame, say) needs no reopening.
constexpr std::size_t kOpeningFrames = 4096;
// Calls in a row that deliver nothing before the stream counts as ended.
constexpr int kIdleReadLimit = 64;
// libmpg123's default, which mpg123 keeps.
constexpr long kResyncLimitBytes = 1024;
// Consecutive frames of the stream that show that what follows damage is
// the stream going on, not a sync word that garbage holds by chance.
constexpr unsigned kFollowingFrames = 4;

ssize_t ReadCallback(void* handle, void* buffer, std::size_t bytes) {
  try {
    return static_cast<ssize_t>(
        static_cast<MpegStreamWindow*>(handle)->reader->Read(buffer, bytes));
  } catch (...) {
    // A read error ends the stream; exceptions must not cross the C library.
    return -1;
  }
}

off_t SeekCallback(void* handle, off_t offset, int whence) {
  const auto& window = *static_cast<MpegStreamWindow*>(handle);
  BufferedReader& reader = *window.reader;
  off_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<off_t>(reader.Tell() - window.begin);
  if (whence == SEEK_END) base = static_cast<off_t>(reader.Size() - window.begin);
  const off_t target = base + offset;
  if (target < 0) return -1;
  reader.Seek(window.begin + static_cast<std::uint64_t>(target));
  return target;
}

// The library's index of frame offsets (relative to the stream's start).
struct LibraryIndex {
  std::vector<off_t> offsets;
  off_t step = 1;
};

LibraryIndex IndexOf(mpg123_handle* handle) {
  off_t* offsets = nullptr;
  LibraryIndex index;
  std::size_t filled = 0;
  if (mpg123_index(handle, &offsets, &index.step, &filled) == MPG123_OK && filled > 0) {
    index.offsets.assign(offsets, offsets + filled);
  }
  return index;
}

// The offset of the first audio frame from the stream's start, where the
// library's own index starts: the library may have read ahead past it to
// learn the format (it reads a second frame of MPEG 2 and 2.5, whose first
// frame may lie wholly inside the encoder's delay), so that its current
// frame is no guide.
std::optional<std::uint64_t> LibraryFirstFrame(mpg123_handle* handle) {
  const LibraryIndex index = IndexOf(handle);
  if (!index.offsets.empty() && index.offsets[0] >= 0) {
    return static_cast<std::uint64_t>(index.offsets[0]);
  }
  const off_t current = mpg123_framepos(handle);
  if (current < 0) return std::nullopt;
  return static_cast<std::uint64_t>(current);
}

}  // namespace

MpegStreamDecoder::MpegStreamDecoder(const File& file, std::uint64_t begin,
                                     std::optional<std::uint64_t> end)
    : DecoderBase(file.Path()),
      reader_(file),
      window_{&reader_, begin},
      scanReader_(file, kScanBlockBytes) {
  int error = MPG123_OK;
  handle_.reset(mpg123_new(nullptr, &error));
  if (!handle_) {
    throw std::runtime_error("cannot decode '" + Path() + "': " + mpg123_plain_strerror(error));
  }
  // Neither the library nor the scan reads past the end: an APE tag may
  // hold pictures too, whose bytes the library would search for frames.
  if (!end) {
    // The ID3v2 tags' ReplayGain frames are read on the way past them.
    gains_ = Id3v2Gains(reader_);
    end = TrailingTagsStart(file, reader_.Tell());
  }
  reader_.EndAt(*end);
  scanReader_.EndAt(*end);
  reader_.Seek(begin);
  Configure(MPG123_MONO | MPG123_STEREO);
  OpenStream();
  // The first frame's channel count holds for the whole stream, so that a
  // change of mode midway is decoded on, as mpg123 decodes it when told
  // the channel count (the library chooses the output format again only
  // at such a change, or when reopened).
  Configure(channels_ == 1 ? MPG123_MONO : MPG123_STEREO);
  StartIndex();
}

void MpegStreamDecoder::Configure(long channels) {
  outputChannels_ = channels;
  mpg123_handle* handle = handle_.get();
  // ID3v2 tags (cover pictures of megabytes, often) are skipped by their
  // size without being read or stored; the gapless information is in the
  // first frame, which the library still reads.
  const long gapless = joined_ ? 0 : MPG123_GAPLESS;
  mpg123_param(handle, MPG123_FLAGS, gapless | MPG123_QUIET | MPG123_SKIP_ID3V2, 0.0);
  mpg123_param(handle, MPG123_PREFRAMES, kSeekPreframes, 0.0);
  // The resynchronisation limit that mpg123 keeps: damage within it is
  // skipped, while bytes that hold no frame for longer end the stream, so
  // that a sync word found by chance in garbage after the audio is not
  // decoded as a frame of noise (longer damage with frames after it stops
  // decoding: see EndsAtDamage).
  mpg123_param(handle, MPG123_RESYNC_LIMIT, kResyncLimitBytes, 0.0);
  mpg123_format_none(handle);
  const long* rates = nullptr;
  std::size_t count = 0;
  mpg123_rates(&rates, &count);
  for (std::size_t i = 0; i < count; ++i) {
    mpg123_format(handle, rates[i], static_cast<int>(channels), MPG123_ENC_FLOAT_32);
  }
}

void MpegStreamDecoder::OpenStream() {
  mpg123_handle* handle = handle_.get();
  if (mpg123_replace_reader_handle(handle, ReadCallback, SeekCallback, nullptr) != MPG123_OK ||
      mpg123_open_handle(handle, &window_) != MPG123_OK) {
    throw std::runtime_error("cannot decode '" + Path() + "': " + mpg123_strerror(handle));
  }
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 ||
      channels <= 0) {
    throw NoAudio(Path());
  }
  rate_ = static_cast<unsigned>(rate);
  channels_ = static_cast<unsigned>(channels);
}

void MpegStreamDecoder::Restart() {
  // The library's index (the scan's, or the library's own from a scan of
  // a damaged file) survives the reopening.
  const LibraryIndex index = IndexOf(handle_.get());
  mpg123_close(handle_.get());
  reader_.Seek(window_.begin);
  OpenStream();
  if (index.offsets.size() > 1) {
    mpg123_set_index(handle_.get(), const_cast<off_t*>(index.offsets.data()), index.step,
                     index.offsets.size());
  }
  ForgetOpening();
  openingWhole_ = true;
}

void MpegStreamDecoder::StartIndex() {
  // The library has found the first audio frame (past tags, junk and the
  // LAME/Info frame); the scan numbers frames from there as it does.
  if (const auto first = LibraryFirstFrame(handle_.get())) {
    firstFrameOffset_ = window_.begin + *first;
    scanner_.emplace(scanReader_, firstFrameOffset_, kIndexStep);
    LearnAnnouncedEnd();
  }
  if (!scanner_ || scanner_->Broken()) CompleteIndex();
}

void MpegStreamDecoder::LearnAnnouncedEnd() {
  const unsigned char* bytes = scanReader_.PeekAt(firstFrameOffset_, 4);
  const auto first = bytes ? ParseMpegHeader(bytes) : std::nullopt;
  if (!first) return;
  const auto tag = XingTagBefore(scanReader_, firstFrameOffset_, *first);
  if (tag) gains_.Complete(tag->gains);
  if (!tag || !tag->frames) return;
  // The library's length is the tag's, trimmed, before anything is scanned.
  const off_t length = mpg123_length(handle_.get());
  long delay = -1;
  long padding = -1;
  mpg123_getstate(handle_.get(), MPG123_ENC_DELAY, &delay, nullptr);
  mpg123_getstate(handle_.get(), MPG123_ENC_PADDING, &padding, nullptr);
  if (length <= 0 || delay < 0 || padding < kDecoderDelay) return;
  AnnouncedEnd end;
  end.frames = *tag->frames;
  end.length = static_cast<std::uint64_t>(length);
  end.delay = static_cast<std::uint64_t>(delay + kDecoderDelay);
  end.join = end.frames * first->samples;
  if (end.join >= end.length + end.delay) announced_ = end;
}

bool MpegStreamDecoder::SetIndex(const std::vector<off_t>& offsets, off_t step) {
  // The library counts positions from the stream's first byte.
  std::vector<off_t> relative(offsets);
  for (off_t& offset : relative) offset -= static_cast<off_t>(window_.begin);
  return mpg123_set_index(handle_.get(), relative.data(), step, relative.size()) == MPG123_OK;
}

void MpegStreamDecoder::CompleteIndex() {
  indexComplete_ = true;
  mpg123_handle* handle = handle_.get();
  if (scanner_) scanner_->ScanTo(std::numeric_limits<std::uint64_t>::max());
  const MpegFrameIndex* index = scanner_ && !scanner_->Broken() ? &scanner_->Index() : nullptr;
  if (index && index->formatChange) {
    formatChange_ = index->formatChange;
    EndStreamAt(*index->formatChange);
  }
  if (index && !index->offsets.empty() &&
      SetIndex(index->offsets, static_cast<off_t>(index->step))) {
    nominalLength_ = index->frames * index->samplesPerFrame;
    return;
  }
  // The chain of headers breaks somewhere: let the library parse every
  // frame its own way, resynchronising as it will when decoding.
  // The scan leaves the library positioned by a seek.
  ForgetOpening();
  libraryScanned_ = true;
  if (mpg123_scan(handle) != MPG123_OK) throw NoAudio(Path());
  const off_t length = mpg123_length(handle);
  nominalLength_ = length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

std::optional<std::uint64_t> MpegStreamDecoder::FormatChange() {
  if (!indexComplete_) CompleteIndex();
  return formatChange_;
}

std::uint64_t MpegStreamDecoder::NominalLength() {
  if (!indexComplete_) CompleteIndex();
  return nominalLength_;
}

bool MpegStreamDecoder::ExtendIndexTo(std::uint64_t frame) {
  scanner_->ScanTo(frame / scanner_->Index().samplesPerFrame + kMarginFrames);
  // A break or a change of format is handled as a scan of the whole file
  // handles it.
  if (scanner_->Finished()) {
    CompleteIndex();
    return true;
  }
  const MpegFrameIndex& index = scanner_->Index();
  return SetIndex(index.offsets, static_cast<off_t>(index.step));
}

bool MpegStreamDecoder::ConstantBitrate() {
  // The library has read the Xing, Info or LAME tag of the first frame,
  // which tells a variable or average bitrate.
  mpg123_frameinfo info{};
  return mpg123_info(handle_.get(), &info) == MPG123_OK && info.vbr == MPG123_CBR;
}

const MpegConstantLayout* MpegStreamDecoder::Layout() {
  if (!layoutLearned_) {
    layoutLearned_ = true;
    if (ConstantBitrate()) {
      layout_ = MpegConstantLayout::Learn(scanReader_, firstFrameOffset_, scanReader_.Size());
    }
  }
  return layout_ ? &*layout_ : nullptr;
}

bool MpegStreamDecoder::JumpIndexTo(std::uint64_t frame) {
  const MpegFrameIndex& index = scanner_->Index();
  const std::uint64_t target = frame / index.samplesPerFrame;
  if (target < index.frames + kJumpFrames) return false;
  const MpegConstantLayout* layout = Layout();
  if (layout == nullptr || target >= layout->Frames()) return false;
  // The library reads from an entry before its preframes to past the
  // target: those frames must be where the layout puts them.
  const std::uint64_t entry = target - static_cast<std::uint64_t>(kSeekPreframes) - 2;
  const std::uint64_t last = std::min(target + kMarginFrames, layout->Frames() - 1);
  if (!layout->Holds(reader_, entry, last)) {
    // The stream does not keep to the layout everywhere: scan as for any.
    layout_.reset();
    return false;
  }
  // Frame `entry` is the second entry of an index with that step, the one
  // the library seeks from for any target before twice the step.
  return SetIndex(
      {static_cast<off_t>(layout->Offset(0)), static_cast<off_t>(layout->Offset(entry))},
      static_cast<off_t>(entry));
}

void MpegStreamDecoder::EndStreamAt(std::uint64_t offset) {
  // The library sees a file that ends where the format changes, so its
  // decoding, seeking and gapless trimming all stop there alike (a stream of
  // one rate could not hold both parts, and frames of the other format read
  // from a seek would sound at the wrong speed).
  reader_.EndAt(offset);
  Restart();
}

bool MpegStreamDecoder::GoesOnPastAnnouncedEnd(std::uint64_t frame) {
  if (!announced_ || !scanner_) return false;
  // Only a seek near that end scans that far for it.
  if (frame + kAnnouncedEndMargin >= announced_->length && !indexComplete_) {
    scanner_->ScanTo(announced_->frames + 1);
  }
  return scanner_->Index().frames > announced_->frames;
}

bool MpegStreamDecoder::SeekFrame(std::uint64_t frame) {
  // Near or past the end that the LAME/Info tag announces, in a stream that
  // goes on (files joined), the library's trimming gives other frames after
  // a seek than through a decode from the start, which trims the delay and
  // the padding of the announced frames alone: here they are trimmed by
  // the decoder, the library's trimming off.
  if (!joined_ && GoesOnPastAnnouncedEnd(frame)) {
    joined_ = true;
    Configure(outputChannels_);
    Restart();
  }
  if (!joined_) return SeekLibrary(frame);
  position_ = frame;
  const AnnouncedEnd& end = *announced_;
  return SeekLibrary(frame < end.length ? frame + end.delay : frame - end.length + end.join);
}

void MpegStreamDecoder::ForgetOpening() {
  opening_.clear();
  openingWhole_ = false;
  replayed_ = 0;
}

bool MpegStreamDecoder::SeekLibrary(std::uint64_t frame) {
  endsAtDamage_ = false;
  if (frame == 0 && openingWhole_) {
    replayed_ = 0;
    return true;
  }
  // A reopened library decodes as from the start, but knows no more than
  // its first frames tell: after a scan of its own (of a damaged stream)
  // it is positioned instead.
  if (frame == 0 && !libraryScanned_) {
    Restart();
    return true;
  }
  // A target whose preframes reach back to the first frame is decoded
  // from there as from the start.
  const bool fresh = openingWhole_ && opening_.empty();
  if (!libraryScanned_ && frame < kFreshSeekFrames && !fresh) Restart();
  ForgetOpening();
  if (!indexComplete_ && !JumpIndexTo(frame) && !ExtendIndexTo(frame)) return false;
  const off_t reached = mpg123_seek(handle_.get(), static_cast<off_t>(frame), SEEK_SET);
  return reached >= 0 && static_cast<std::uint64_t>(reached) == frame;
}

bool MpegStreamDecoder::SameFormat() {
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  return mpg123_getformat(handle_.get(), &rate, &channels, &encoding) == MPG123_OK &&
         rate == static_cast<long>(rate_) && channels == static_cast<int>(channels_);
}

std::size_t MpegStreamDecoder::ReadFrames(float* buffer, std::size_t frames) {
  if (!joined_) return ReadKept(buffer, frames);
  const AnnouncedEnd& end = *announced_;
  const std::size_t wanted =
      position_ < end.length
          ? static_cast<std::size_t>(std::min<std::uint64_t>(frames, end.length - position_))
          : frames;
  const std::size_t got = ReadKept(buffer, wanted);
  position_ += got;
  if (got > 0 && position_ == end.length) {
    // The padding of the announced frames, up to the joined file's first.
    std::vector<float> padding((end.join - end.length - end.delay) * channels_);
    ReadKept(padding.data(), padding.size() / channels_);
  }
  return got;
}

std::size_t MpegStreamDecoder::ReadKept(float* buffer, std::size_t frames) {
  const std::size_t kept = opening_.size() / channels_;
  if (replayed_ < kept) {
    const std::size_t count = std::min(frames, kept - replayed_);
    std::copy_n(opening_.begin() + static_cast<long>(replayed_ * channels_), count * channels_,
                buffer);
    replayed_ += count;
    return count;
  }
  const std::size_t got = ReadLibrary(buffer, frames);
  if (openingWhole_ && kept + got <= kOpeningFrames) {
    opening_.insert(opening_.end(), buffer, buffer + got * channels_);
    replayed_ = kept + got;
  } else if (openingWhole_) {
    ForgetOpening();
  }
  return got;
}

std::size_t MpegStreamDecoder::ReadLibrary(float* buffer, std::size_t frames) {
  const std::size_t frameBytes = channels_ * sizeof(float);
  const std::size_t wanted = frames * frameBytes;
  auto* out = reinterpret_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  int idle = 0;
  while (done < wanted && idle < kIdleReadLimit) {
    std::size_t got = 0;
    const int result = mpg123_read(handle_.get(), out + done, wanted - done, &got);
    done += got;
    idle = got == 0 ? idle + 1 : 0;
    // Frames after a failure show that the library found its way past it.
    if (got > 0) endsAtDamage_ = false;
    // The end of the file and any error the library could not
    // resynchronise past end the signal.
    if (result == MPG123_NEW_FORMAT && SameFormat()) continue;
    if (result == MPG123_ERR && mpg123_errcode(handle_.get()) == MPG123_RESYNC_FAIL) {
      const off_t stopped = mpg123_tell_stream(handle_.get());
      endsAtDamage_ =
          stopped >= 0 && FramesFollow(window_.begin + static_cast<std::uint64_t>(stopped));
    }
    if (result != MPG123_OK) break;
  }
  return done / frameBytes;
}

bool MpegStreamDecoder::FramesFollow(std::uint64_t offset) {
  const unsigned char* first = scanReader_.PeekAt(firstFrameOffset_, 4);
  const auto stream = first ? ParseMpegHeader(first) : std::nullopt;
  if (!stream) return false;
  const std::uint64_t end = reader_.Size();
  for (std::uint64_t at = offset; at + 4 <= end; ++at) {
    std::uint64_t next = at;
    unsigned chained = 0;
    for (; chained < kFollowingFrames && next + 4 <= end; ++chained) {
      const unsigned char* bytes = scanReader_.PeekAt(next, 4);
      const auto header = bytes ? ParseMpegHeader(bytes) : std::nullopt;
      if (!header || !header->SameStream(*stream)) break;
      next += header->frameBytes;
    }
    if (chained == kFollowingFrames) return true;
  }
  return false;
}

std::string MpegStreamDecoder::StopReason() {
  if (!endsAtDamage_) return DecoderBase::StopReason();
  return "no frame found in damage longer than " + std::to_string(kResyncLimitBytes) + " bytes";
}

MpegDecoder::MpegDecoder(File file)
    : file_(std::move(file)),
      stream_(std::make_unique<MpegStreamDecoder>(file_, 0, std::nullopt)),
      end_(stream_->End()),
      gains_(stream_->Gains()) {}

std::size_t MpegDecoder::PartCount() {
  if (partBegins_.empty()) FindParts();
  return partBegins_.size();
}

void MpegDecoder::FindParts() {
  partBegins_ = {0};
  BufferedReader reader(file_, kTailBlockBytes);
  reader.EndAt(end_);
  const unsigned char* bytes = reader.PeekAt(stream_->FirstFrameOffset(), 4);
  const auto first = bytes ? ParseMpegHeader(bytes) : std::nullopt;
  const auto last = LastFrameHeader(reader, end_);
  // A file that ends in the format it starts with is taken for one
  // stream, unscanned.
  if (!first || !last || last->SameStream(*first)) return;
  std::optional<std::uint64_t> change = stream_->FormatChange();
  while (change) {
    try {
      MpegStreamDecoder next(file_, *change, end_);
      partBegins_.push_back(*change);
      change = next.FormatChange();
    } catch (const NoAudio&) {
      break;
    }
  }
}

void MpegDecoder::SelectPart(std::size_t part) {
  if (part >= PartCount()) throw std::out_of_range("no such part");
  if (part == part_) {
    stream_->Seek(0);
    return;
  }
  const std::uint64_t end = part + 1 < partBegins_.size() ? partBegins_[part + 1] : end_;
  stream_ = std::make_unique<MpegStreamDecoder>(file_, partBegins_[part], end);
  part_ = part;
}

}  // namespace audio
