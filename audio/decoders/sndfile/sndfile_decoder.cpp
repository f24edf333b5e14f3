// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/sndfile/sndfile_decoder.h"

#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "audio/decoders/sndfile/sndfile_functions.h"

namespace audio {

// Closes the handle through the loaded sf_close.
void SndfileDecoder::SndfileCloser::operator()(SNDFILE* sndfile) const { Sndfile().close(sndfile); }

std::unique_ptr<SndfileDecoder> SndfileDecoder::Open(File& file) {
  SF_INFO info{};
  // SF_FALSE keeps libsndfile from closing the descriptor on sf_close, so the File stays its only
  // owner and can outlive any number of handles, as Reopen needs.
  Handle handle(Sndfile().open_fd(file.Descriptor(), SFM_READ, &info, SF_FALSE));
  // A rate or channel count of zero or less is refused here, so the unsigned casts in Rate and
  // Channels always see positive values.
  if (!handle || info.samplerate <= 0 || info.channels <= 0) {
    throw NoAudio(file.Path());
  }
  // Returning before the move leaves `file` untouched with the caller; the local handle closes on
  // return.
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) return nullptr;
  return std::unique_ptr<SndfileDecoder>(
      new SndfileDecoder(std::move(file), std::move(handle), info));
}

SndfileDecoder::SndfileDecoder(File file, Handle handle, const SF_INFO& info)
    : DecoderBase(file.Path()), file_(std::move(file)), handle_(std::move(handle)), info_(info) {}

bool SndfileDecoder::Reopen() {
  // The old handle is closed first. The descriptor is then rewound so that the fresh open reads
  // the header from the file's start rather than from where reading stopped. The new SF_INFO is
  // dropped: info_ keeps the first open's values.
  handle_.reset();
  ::lseek(file_.Descriptor(), 0, SEEK_SET);
  SF_INFO info{};
  handle_.reset(Sndfile().open_fd(file_.Descriptor(), SFM_READ, &info, SF_FALSE));
  return handle_ != nullptr;
}

bool SndfileDecoder::SeekFrame(std::uint64_t frame) {
  const auto target = static_cast<sf_count_t>(frame);
  // Success means landing exactly on the target frame. A null handle, left by a failed Reopen,
  // skips straight to a new Reopen.
  if (handle_ && Sndfile().seek(handle_.get(), target, SEEK_SET) == target) return true;
  // A decoder that met damage (FLAC, say) refuses every seek afterwards; a
  // fresh handle can still reach the frames beyond the damage.
  return Reopen() && Sndfile().seek(handle_.get(), target, SEEK_SET) == target;
}

std::size_t SndfileDecoder::ReadFrames(float* buffer, std::size_t frames) {
  // After a failed Reopen the handle is null, which reads as the end.
  if (!handle_) return 0;
  const sf_count_t got =
      Sndfile().readf_float(handle_.get(), buffer, static_cast<sf_count_t>(frames));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::string SndfileDecoder::StopReason() {
  // "Error : flac decoder lost sync." reads as "flac decoder lost sync".
  constexpr std::string_view kPrefix = "Error : ";
  // "No Error." is what libsndfile reports when nothing failed; the base class's reason is used
  // then.
  std::string_view text = handle_ ? Sndfile().strerror(handle_.get()) : "";
  if (text.empty() || text == "No Error.") return DecoderBase::StopReason();
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  if (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text);
}

std::uint64_t SndfileDecoder::NominalLength() {
  // An unknown or negative frame count gives 0.
  return info_.frames > 0 ? static_cast<std::uint64_t>(info_.frames) : 0;
}

}  // namespace audio
