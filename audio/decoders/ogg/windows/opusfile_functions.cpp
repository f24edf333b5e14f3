// SPDX-License-Identifier: GPL-2.0-or-later
// On Windows libopusfile is linked into the executable, which must not need
// DLLs beside the system's: the table points at the linked functions, and
// there is nothing to load.

#include "audio/decoders/ogg/opusfile_functions.h"

namespace audio {

const OpusfileFunctions& Opusfile() {
  static constexpr OpusfileFunctions kFunctions{
      &::op_open_callbacks, &::op_free,     &::op_link_count, &::op_channel_count,
      &::op_pcm_total,      &::op_pcm_seek, &::op_read_float, &::op_tags,
  };
  return kFunctions;
}

}  // namespace audio
