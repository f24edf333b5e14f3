// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoder/decoder_base.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace audio {
namespace {

// How far before the nominal length the tail is read: more than any codec's
// delay, padding or header rounding.
constexpr std::uint64_t kTailFrames = 16384;
constexpr std::size_t kScratchFrames = 4096;
// The first step past damage; each further one doubles.
constexpr std::uint64_t kFirstSkip = 1024;
// How far short of the nominal length reading may end without a search for
// frames beyond: more than a codec's delay and padding, which the nominal
// length of MPEG audio includes.
constexpr std::uint64_t kEndSlack = 4096;

}  // namespace

std::uint64_t DecoderBase::FramesToEnd() {
  scratch_.resize(kScratchFrames * Channels());
  std::uint64_t frames = 0;
  while (const std::size_t got = ReadFrames(scratch_.data(), kScratchFrames)) frames += got;
  return frames;
}

std::uint64_t DecoderBase::MeasureLength() {
  const std::uint64_t nominal = NominalLength();
  std::uint64_t start = nominal > kTailFrames ? nominal - kTailFrames : 0;
  for (;;) {
    // A start past the real end (headers that overstate the length) reads
    // nothing; halving it finds the tail of a truncated file in a few steps.
    if (SeekFrame(start)) {
      const std::uint64_t frames = FramesToEnd();
      if (frames > 0 || start == 0) {
        readFrom_.push_back(start);
        const std::uint64_t end = ReadPastDamage(start + frames, nominal);
        // A frame stands for what follows damage that cannot be passed, so
        // that reading goes on to it and reports the stop.
        return EndsAtDamage() ? end + 1 : end;
      }
    } else if (start == 0) {
      return 0;
    }
    start /= 2;
  }
}

std::uint64_t DecoderBase::ReadPastDamage(std::uint64_t end, std::uint64_t nominal) {
  // Reading may stop at damage well short of what the headers promise, with
  // frames after it: they count too. A file cut short has none.
  while (end + kEndSlack < nominal) {
    const auto next = NextReadable(end, nominal);
    if (!next) break;
    readFrom_.push_back(*next);
    end = *next + FramesToEnd();
  }
  return end;
}

std::optional<std::uint64_t> DecoderBase::NextReadable(std::uint64_t from, std::uint64_t limit) {
  // Steps that double from `from` find the end of short damage soon.
  for (std::uint64_t skip = kFirstSkip; from + skip < limit; skip *= 2) {
    if (ReadsAt(from + skip)) return from + skip;
  }
  // Steps that double back from `limit` find frames that survive at the
  // end; halving the last step then finds the first of them.
  for (std::uint64_t skip = kFirstSkip; skip < limit - from; skip *= 2) {
    if (!ReadsAt(limit - skip)) continue;
    std::uint64_t readable = limit - skip;
    for (skip *= 2; skip < limit - from && ReadsAt(limit - skip); skip *= 2)
      readable = limit - skip;
    std::uint64_t unreadable = skip < limit - from ? limit - skip : from;
    while (readable - unreadable > kFirstSkip) {
      const std::uint64_t middle = unreadable + (readable - unreadable) / 2;
      (ReadsAt(middle) ? readable : unreadable) = middle;
    }
    // Leaves the library there, as every other way out does.
    if (!SeekFrame(readable)) return std::nullopt;
    return readable;
  }
  return std::nullopt;
}

std::uint64_t DecoderBase::Length() {
  if (!length_) {
    length_ = MeasureLength();
    const std::uint64_t resume = position_;
    atEnd_ = resume >= *length_;
    if (!atEnd_ && !SeekFrame(resume)) {
      throw std::runtime_error("cannot seek in '" + path_ + "'");
    }
  }
  return *length_;
}

bool DecoderBase::ReadsAt(std::uint64_t frame) {
  // A library may report a seek past the end as done (positioning lazily):
  // only reading there tells.
  scratch_.resize(kScratchFrames * Channels());
  return SeekFrame(frame) && ReadFrames(scratch_.data(), 1) == 1 && SeekFrame(frame);
}

void DecoderBase::Seek(std::uint64_t frame) { SeekInside(frame); }

bool DecoderBase::SeekInside(std::uint64_t frame) {
  position_ = frame;
  silence_ = 0;
  stopped_ = nullptr;
  atEnd_ = false;
  // Until the length is known, a frame that reads proves the position
  // inside the signal: no scan of the whole file is needed.
  if (!length_ && ReadsAt(frame)) return true;
  if (!length_) length_ = MeasureLength();
  atEnd_ = frame >= *length_;
  if (!atEnd_ && !SeekFrame(frame)) {
    throw std::runtime_error("cannot seek in '" + path_ + "' to frame " + std::to_string(frame));
  }
  return !atEnd_;
}

bool DecoderBase::SkipDamage() {
  // Further and further ahead, until the library can be positioned again,
  // or else where the length was measured from, which read.
  auto next = NextReadable(position_, *length_);
  for (const std::uint64_t start : readFrom_) {
    if (!next && start > position_ && ReadsAt(start)) next = start;
  }
  if (!next) return false;
  silence_ = *next - position_;
  return true;
}

void DecoderBase::Stop(const std::string& reason) {
  // Kept, so that a read again says so at once, without searching again.
  stopped_ = std::make_exception_ptr(
      DecodingStopped(path_, static_cast<double>(position_) / Rate(), reason));
  std::rethrow_exception(stopped_);
}

std::size_t DecoderBase::ReadAfterStop(float* buffer, std::size_t frames) {
  // Asked before anything repositions the library, which forgets its error.
  const std::string reason = StopReason();
  const bool damage = EndsAtDamage();
  // The end, or damage the library stops at: only the length tells. The
  // library need not return to where it stopped: a skip positions it anew.
  if (!length_) length_ = MeasureLength();
  if (position_ >= *length_) {
    atEnd_ = true;
    return 0;
  }
  if (SkipDamage()) return Read(buffer, frames);
  if (damage) Stop(reason);
  // Frames that a read from a later position found follow, and no position
  // of the library reaches them now: the signal cannot be played to its
  // end, which must not pass for its end.
  if (std::any_of(readFrom_.begin(), readFrom_.end(),
                  [this](std::uint64_t start) { return start > position_; })) {
    Stop(reason);
  }
  // Only a read that went through this point from before it found more
  // (a library that decodes garbage after the end as frames, say): the
  // signal ends where reading from its start ends.
  length_ = position_;
  atEnd_ = true;
  return 0;
}

std::size_t DecoderBase::Read(float* buffer, std::size_t frames) {
  if (stopped_) std::rethrow_exception(stopped_);
  if (atEnd_ || frames == 0) return 0;
  // Never more than the measured length, so that Length and Read agree even
  // where a damaged file decodes differently from a seek than from the start.
  if (length_ && *length_ - position_ < frames)
    frames = static_cast<std::size_t>(*length_ - position_);
  std::size_t got = 0;
  if (silence_ > 0) {
    got = static_cast<std::size_t>(std::min<std::uint64_t>(silence_, frames));
    std::fill_n(buffer, got * Channels(), 0.0f);
    silence_ -= got;
  } else {
    got = ReadFrames(buffer, frames);
    if (got == 0) return ReadAfterStop(buffer, frames);
  }
  position_ += got;
  atEnd_ = got == 0;
  return got;
}

}  // namespace audio
