// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/flac_library.h"
#include "audio/loudness/ebur128_library.h"
#include "audio/opusfile_library.h"
#include "audio/shared_library.h"
#include "audio/sndfile_library.h"
#include "audio/soxr_library.h"
#include "audio/tempo/soundtouch_library.h"

namespace audio {
namespace {

// decltype(&::sf_open_fd) and the others take each pointer type from libsndfile's own
// declarations, so a table field of a different type fails to compile. Fields are filled in
// declaration order, so this list must follow SndfileLibrary's order.
SndfileLibrary LoadSndfile(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::sf_open_fd)>("sf_open_fd"),
      library.Get<decltype(&::sf_close)>("sf_close"),
      library.Get<decltype(&::sf_seek)>("sf_seek"),
      library.Get<decltype(&::sf_readf_float)>("sf_readf_float"),
      library.Get<decltype(&::sf_command)>("sf_command"),
      library.Get<decltype(&::sf_strerror)>("sf_strerror"),
  };
}

// Same pattern as for libsndfile: ten decoder functions, listed in FlacLibrary's field order, each
// typed by its declaration in the FLAC headers.
FlacLibrary LoadFlac(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::FLAC__stream_decoder_new)>("FLAC__stream_decoder_new"),
      library.Get<decltype(&::FLAC__stream_decoder_delete)>("FLAC__stream_decoder_delete"),
      library.Get<decltype(&::FLAC__stream_decoder_init_stream)>(
          "FLAC__stream_decoder_init_stream"),
      library.Get<decltype(&::FLAC__stream_decoder_finish)>("FLAC__stream_decoder_finish"),
      library.Get<decltype(&::FLAC__stream_decoder_flush)>("FLAC__stream_decoder_flush"),
      library.Get<decltype(&::FLAC__stream_decoder_process_single)>(
          "FLAC__stream_decoder_process_single"),
      library.Get<decltype(&::FLAC__stream_decoder_process_until_end_of_metadata)>(
          "FLAC__stream_decoder_process_until_end_of_metadata"),
      library.Get<decltype(&::FLAC__stream_decoder_seek_absolute)>(
          "FLAC__stream_decoder_seek_absolute"),
      library.Get<decltype(&::FLAC__stream_decoder_get_state)>("FLAC__stream_decoder_get_state"),
      library.Get<decltype(&::FLAC__stream_decoder_get_decode_position)>(
          "FLAC__stream_decoder_get_decode_position"),
  };
}

// Same pattern, with the seven soxr functions in SoxrLibrary's field order.
SoxrLibrary LoadSoxr(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::soxr_io_spec)>("soxr_io_spec"),
      library.Get<decltype(&::soxr_quality_spec)>("soxr_quality_spec"),
      library.Get<decltype(&::soxr_create)>("soxr_create"),
      library.Get<decltype(&::soxr_process)>("soxr_process"),
      library.Get<decltype(&::soxr_clear)>("soxr_clear"),
      library.Get<decltype(&::soxr_delete)>("soxr_delete"),
      library.Get<decltype(&::soxr_version)>("soxr_version"),
  };
}

// Unlike the others, the types come from the struct's own fields, not from library declarations,
// so a struct field that differs from the library's function is not caught at compile time.
SoundTouchLibrary LoadSoundTouch(const SharedLibrary& library) {
  using Library = SoundTouchLibrary;
  return {
      library.Get<decltype(Library::createInstance)>("soundtouch_createInstance"),
      library.Get<decltype(Library::destroyInstance)>("soundtouch_destroyInstance"),
      library.Get<decltype(Library::setTempo)>("soundtouch_setTempo"),
      library.Get<decltype(Library::setChannels)>("soundtouch_setChannels"),
      library.Get<decltype(Library::setSampleRate)>("soundtouch_setSampleRate"),
      library.Get<decltype(Library::putSamples)>("soundtouch_putSamples"),
      library.Get<decltype(Library::receiveSamples)>("soundtouch_receiveSamples"),
      library.Get<decltype(Library::flush)>("soundtouch_flush"),
      library.Get<decltype(Library::getVersionString)>("soundtouch_getVersionString"),
  };
}

// Same pattern, with the five ebur128 functions in Ebur128Library's order.
Ebur128Library LoadEbur128(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::ebur128_init)>("ebur128_init"),
      library.Get<decltype(&::ebur128_destroy)>("ebur128_destroy"),
      library.Get<decltype(&::ebur128_add_frames_float)>("ebur128_add_frames_float"),
      library.Get<decltype(&::ebur128_loudness_global)>("ebur128_loudness_global"),
      library.Get<decltype(&::ebur128_true_peak)>("ebur128_true_peak"),
  };
}

// Same pattern, with the seven opusfile functions in OpusfileLibrary's order.
OpusfileLibrary LoadOpusfile(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::op_open_callbacks)>("op_open_callbacks"),
      library.Get<decltype(&::op_free)>("op_free"),
      library.Get<decltype(&::op_link_count)>("op_link_count"),
      library.Get<decltype(&::op_channel_count)>("op_channel_count"),
      library.Get<decltype(&::op_pcm_total)>("op_pcm_total"),
      library.Get<decltype(&::op_pcm_seek)>("op_pcm_seek"),
      library.Get<decltype(&::op_read_float)>("op_read_float"),
  };
}

}  // namespace

// Each accessor loads its library only on its first call. Function-local statics are initialized
// once, even with concurrent callers. An exception during initialization leaves the static unset,
// so a later call tries again.
const SoundTouchLibrary& SoundTouch() {
  // The library is declared before its table, so it is constructed first and destroyed last. The
  // table's pointers never outlive the loaded code.
  static const SharedLibrary library("libSoundTouchDll.so.1");
  static const SoundTouchLibrary functions = LoadSoundTouch(library);
  return functions;
}

const Ebur128Library& Ebur128() {
  static const SharedLibrary library("libebur128.so.1");
  static const Ebur128Library functions = LoadEbur128(library);
  return functions;
}

// Every accessor keeps statics of its own, so a library that cannot be loaded makes only its own
// accessor fail, and the others still load.
const SndfileLibrary& Sndfile() {
  static const SharedLibrary library("libsndfile.so.1");
  static const SndfileLibrary functions = LoadSndfile(library);
  return functions;
}

const FlacLibrary& Flac() {
  static const SharedLibrary library("libFLAC.so.12");
  static const FlacLibrary functions = LoadFlac(library);
  return functions;
}

const OpusfileLibrary& Opusfile() {
  static const SharedLibrary library("libopusfile.so.0");
  static const OpusfileLibrary functions = LoadOpusfile(library);
  return functions;
}

const SoxrLibrary& Soxr() {
  static const SharedLibrary library("libsoxr.so.0");
  static const SoxrLibrary functions = LoadSoxr(library);
  return functions;
}

}  // namespace audio
