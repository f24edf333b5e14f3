// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the decoders with arbitrary file contents through the calls the
// player makes: open (probe), length, seeks, reads to the end, both on the
// decoder alone and through the output-format source. An exception is a
// refusal and fine; a crash, a sanitizer report, a leak or a hang is not.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "audio/signal/source.h"

namespace {

// Work per input is bounded: a small file that claims hours of audio is
// read only this far (about 12 s at 44,100 Hz).
constexpr std::uint64_t kMaxFramesPerPass = std::uint64_t{1} << 19;
constexpr std::size_t kBlockFrames = 4096;
constexpr unsigned kMaxSaneChannels = 1024;

// The input lives in a memory file reached by a path, as a file on disk is.
class MemoryFile {
 public:
  MemoryFile() : descriptor_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (descriptor_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(descriptor_);
  }

  const std::string& Write(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(descriptor_, 0) != 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
      const ssize_t count =
          ::pwrite(descriptor_, data + written, size - written, static_cast<off_t>(written));
      if (count <= 0) std::abort();
      written += static_cast<std::size_t>(count);
    }
    return path_;
  }

 private:
  int descriptor_;
  std::string path_;
};

// Reads from the current position to the end, or to the bound; every count
// must lie within what was asked for.
template <typename Reader>
std::uint64_t ReadToEnd(Reader& reader, unsigned channels) {
  std::vector<float> buffer(kBlockFrames * channels);
  std::uint64_t total = 0;
  while (total < kMaxFramesPerPass) {
    const std::size_t count = reader.Read(buffer.data(), kBlockFrames);
    if (count > kBlockFrames) {
      std::fprintf(stderr, "fuzz_decoder: Read gave %zu frames of %zu\n", count, kBlockFrames);
      std::abort();
    }
    if (count == 0) break;
    total += count;
  }
  return total;
}

// Positions worth seeking to: the start, the middle, the last frame, the
// end, beyond it, and one the input chooses.
std::array<std::uint64_t, 6> SeekTargets(std::uint64_t length, const std::uint8_t* data,
                                         std::size_t size) {
  std::uint64_t chosen = 0;
  for (std::size_t index = 0; index < std::min<std::size_t>(size, 8); ++index) {
    chosen = chosen << 8 | data[size - 1 - index];
  }
  return {0,      length / 2,    length > 0 ? length - 1 : 0,
          length, length + 1000, length > 0 ? chosen % (length + 1) : chosen};
}

template <typename Reader>
void Exercise(Reader& reader, unsigned channels, const std::uint8_t* data, std::size_t size) {
  const std::uint64_t length = reader.Length();
  ReadToEnd(reader, channels);
  for (std::uint64_t target : SeekTargets(length, data, size)) {
    try {
      reader.Seek(target);
      ReadToEnd(reader, channels);
    } catch (const std::exception&) {
      // Refusing a position is allowed; the reader must stay usable.
    }
  }
}

void ExerciseDecoder(const std::string& path, const std::uint8_t* data, std::size_t size) {
  auto decoder = audio::OpenDecoder(path);
  const unsigned channels = decoder->Channels();
  if (channels == 0 || channels > kMaxSaneChannels || decoder->Rate() == 0) {
    std::fprintf(stderr, "fuzz_decoder: opened with %u channels at %u Hz\n", channels,
                 decoder->Rate());
    std::abort();
  }
  Exercise(*decoder, channels, data, size);
}

void ExerciseSource(const std::string& path, const std::uint8_t* data, std::size_t size) {
  audio::Source source(audio::OpenDecoder(path));
  Exercise(source, audio::kOutputChannels, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  const std::string& path = file.Write(data, size);
  try {
    ExerciseDecoder(path, data, size);
  } catch (const std::exception&) {
  }
  try {
    ExerciseSource(path, data, size);
  } catch (const std::exception&) {
  }
  return 0;
}
