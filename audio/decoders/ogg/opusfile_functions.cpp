// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/decoders/ogg/opusfile_functions.h"

#include "audio/access/shared_library.h"

namespace audio {
namespace {

// Fetches each libopusfile function by its exported name; the braces fill OpusfileFunctions by
// position, so this list must stay in the order of its fields.
OpusfileFunctions LoadOpusfile(const SharedLibrary& library) {
  return {
      library.Get<decltype(&::op_open_callbacks)>("op_open_callbacks"),
      library.Get<decltype(&::op_free)>("op_free"),
      library.Get<decltype(&::op_link_count)>("op_link_count"),
      library.Get<decltype(&::op_channel_count)>("op_channel_count"),
      library.Get<decltype(&::op_pcm_total)>("op_pcm_total"),
      library.Get<decltype(&::op_pcm_seek)>("op_pcm_seek"),
      library.Get<decltype(&::op_read_float)>("op_read_float"),
      library.Get<decltype(&::op_tags)>("op_tags"),
  };
}

}  // namespace

const OpusfileFunctions& Opusfile() {
  // Both statics are built once, on the first call, and thread-safely. The library is declared
  // first, so it is destroyed last and the pointers in the table stay valid as long as the table
  // does.
  static const SharedLibrary library("libopusfile.so.0");
  static const OpusfileFunctions functions = LoadOpusfile(library);
  return functions;
}

}  // namespace audio
