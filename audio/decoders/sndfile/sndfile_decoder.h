// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <sndfile.h>

#include <memory>
#include <string>

#include "audio/access/file.h"
#include "audio/decoder/decoder_base.h"

namespace audio {

/// Whatever libsndfile reads (WAV, AIFF, FLAC, Opus, ...) as float frames.
class SndfileDecoder final : public DecoderBase {
 public:
  /// Opens `file` with libsndfile. Returns nothing, leaving `file` with the
  /// caller, when libsndfile takes it for MPEG audio (whose length it gets
  /// wrong for VBR streams); throws NoAudio when it cannot read it.
  static std::unique_ptr<SndfileDecoder> Open(File& file);

  unsigned Rate() const override { return static_cast<unsigned>(info_.samplerate); }
  unsigned Channels() const override { return static_cast<unsigned>(info_.channels); }

 protected:
  bool SeekFrame(std::uint64_t frame) override;
  std::size_t ReadFrames(float* buffer, std::size_t frames) override;
  std::uint64_t NominalLength() override;
  /// libsndfile's own words for the error it stopped at, when it names one.
  std::string StopReason() override;

 private:
  struct SndfileCloser {
    void operator()(SNDFILE* sndfile) const;
  };
  using Handle = std::unique_ptr<SNDFILE, SndfileCloser>;

  SndfileDecoder(File file, Handle handle, const SF_INFO& info);
  bool Reopen();

  File file_;
  Handle handle_;
  SF_INFO info_;
};

}  // namespace audio
