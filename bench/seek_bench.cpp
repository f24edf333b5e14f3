// Measures how long it takes to open an hour-long MP3, seek to 30:00 and
// read the first block there, through our decoder and through libmpg123's
// own file reader (for comparison):
//   seek_bench [DIRECTORY]
// The fixtures (60-minute CBR, VBR with and without a Xing header) are
// encoded into DIRECTORY (default /tmp/veskar-bench) on the first run.
#include <mpg123.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "audio/decoder.h"
#include "audio/source.h"
#include "fixtures.h"

namespace {

constexpr std::uint64_t kMinutes = 60;
constexpr std::uint64_t kTarget = 30 * 60 * 44100;
constexpr int kRuns = 15;

struct BenchFile {
  const char* name;
  fixtures::Format format;
};

constexpr std::array<BenchFile, 3> kFiles = {{
    {"cbr60.mp3", fixtures::Format::kMp3Cbr},
    {"vbr60.mp3", fixtures::Format::kMp3Vbr},
    {"vbr60-noxing.mp3", fixtures::Format::kMp3VbrNoXing},
}};

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::string Prepare(const std::string& directory, const BenchFile& file) {
  const std::string path = directory + "/" + file.name;
  if (!Exists(path)) {
    std::printf("encoding %s (about a minute)...\n", path.c_str());
    std::fflush(stdout);
    fixtures::FixtureSpec spec;
    spec.format = file.format;
    spec.frames = kMinutes * 60 * 44100;
    fixtures::WriteFixture(path, spec);
  }
  return path;
}

double CpuMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Timing {
  double wall = 1e300;  // Fastest run, milliseconds of wall-clock time.
  double cpu = 1e300;   // Fastest run, milliseconds of processor time.
};

// The fastest of several runs: on a busy machine the others measure the
// other processes.
template <class Step>
Timing Measure(Step step) {
  Timing best;
  for (int run = 0; run < kRuns; ++run) {
    const double cpu_start = CpuMilliseconds();
    const auto start = std::chrono::steady_clock::now();
    step();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best.wall = std::min(best.wall, took.count());
    best.cpu = std::min(best.cpu, CpuMilliseconds() - cpu_start);
  }
  return best;
}

void OurDecoder(const std::string& path) {
  auto decoder = audio::OpenDecoder(path);
  decoder->Seek(kTarget);
  std::vector<float> block(1152 * 2);
  decoder->Read(block.data(), 1152);
}

void OurSource(const std::string& path) {
  audio::Source source(audio::OpenDecoder(path));
  source.Seek(kTarget);
  std::vector<float> block(1152 * 2);
  source.Read(block.data(), 1152);
}

void LibraryReader(const std::string& path) {
  mpg123_handle* handle = mpg123_new(nullptr, nullptr);
  mpg123_param(handle, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
  mpg123_open(handle, path.c_str());
  mpg123_seek(handle, static_cast<off_t>(kTarget), SEEK_SET);
  std::vector<unsigned char> block(1152 * 8);
  std::size_t done = 0;
  mpg123_read(handle, block.data(), block.size(), &done);
  mpg123_delete(handle);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string directory = argc > 1 ? argv[1] : "/tmp/veskar-bench";
  ::mkdir(directory.c_str(), 0755);
  try {
    std::printf("open + seek to 30:00 + first read, fastest of %d runs (file in page cache)\n",
                kRuns);
    std::printf("%-18s %18s %18s %18s\n", "", "decoder", "source", "mpg123's reader");
    std::printf("%-18s %18s %18s %18s\n", "file", "wall/cpu ms", "wall/cpu ms", "wall/cpu ms");
    for (const BenchFile& file : kFiles) {
      const std::string path = Prepare(directory, file);
      const Timing decoder = Measure([&] { OurDecoder(path); });
      const Timing source = Measure([&] { OurSource(path); });
      const Timing library = Measure([&] { LibraryReader(path); });
      std::printf("%-18s %8.2f/%-9.2f %8.2f/%-9.2f %8.2f/%-9.2f\n", file.name, decoder.wall,
                  decoder.cpu, source.wall, source.cpu, library.wall, library.cpu);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "seek_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
