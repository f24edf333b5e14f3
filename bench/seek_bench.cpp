// SPDX-License-Identifier: GPL-2.0-or-later
// Measures what a deep seek costs against a shallow one, and what a large
// ID3v2 tag costs: open an MP3, seek, read the first block there, through
// our decoder, through our output-format source and through libmpg123's own
// file reader (for comparison), each case's runs interleaved with the
// others', medians reported:
//   seek_bench [--cold] [DIRECTORY]
// Cases: 0:02 of a 60-second file and 30:00 of a 60-minute one, for CBR,
// VBR with a Xing header and VBR without; and 0:02 of the 60-second CBR file
// behind a 3 MB cover picture. The fixtures are encoded into DIRECTORY
// (default /tmp/veskar-bench) on the first run. With --cold every run starts
// with the file evicted from the page cache. A last table runs each case once
// in a process of its own (this program, with --once), for its peak RSS.
#include <fcntl.h>
#include <mpg123.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "audio/decoder/decoder.h"
#include "audio/decoding/decoder_choice.h"
#include "audio/signal/source.h"
#include "fixtures.h"
#include "tests/decoding/id3_tag.h"

namespace {

constexpr int kRounds = 21;
constexpr std::uint64_t kRate = 44100;
constexpr std::size_t kCoverBytes = 3 * 1000 * 1000;

struct BenchFile {
  const char* name;
  fixtures::Format format;
  std::uint64_t seconds;
  bool cover;  // Behind an ID3v2 tag with a picture of kCoverBytes.
};

constexpr std::array<BenchFile, 7> kFiles = {{
    {"cbr-60s.mp3", fixtures::Format::kMp3Cbr, 60, false},
    {"cbr60.mp3", fixtures::Format::kMp3Cbr, 3600, false},
    {"vbr-60s.mp3", fixtures::Format::kMp3Vbr, 60, false},
    {"vbr60.mp3", fixtures::Format::kMp3Vbr, 3600, false},
    {"vbr-noxing-60s.mp3", fixtures::Format::kMp3VbrNoXing, 60, false},
    {"vbr60-noxing.mp3", fixtures::Format::kMp3VbrNoXing, 3600, false},
    {"cbr-60s-cover.mp3", fixtures::Format::kMp3Cbr, 60, true},
}};

struct BenchCase {
  const char* name;
  std::size_t file;  // Index into kFiles.
  std::uint64_t seconds;
};

// Shallow and deep seeks of a format side by side, then the cover.
constexpr std::array<BenchCase, 7> kCases = {{
    {"cbr, 0:02 of 60 s", 0, 2},
    {"cbr, 30:00 of 60 min", 1, 1800},
    {"vbr xing, 0:02 of 60 s", 2, 2},
    {"vbr xing, 30:00 of 60 min", 3, 1800},
    {"vbr bare, 0:02 of 60 s", 4, 2},
    {"vbr bare, 30:00 of 60 min", 5, 1800},
    {"cbr + 3 MB cover, 0:02", 6, 2},
}};

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::string Prepare(const std::string& directory, const BenchFile& file) {
  const std::string path = directory + "/" + file.name;
  if (Exists(path)) return path;
  std::printf("encoding %s...\n", path.c_str());
  std::fflush(stdout);
  fixtures::FixtureRecipe recipe;
  recipe.format = file.format;
  recipe.frames = file.seconds * kRate;
  fixtures::WriteFixture(path, recipe);
  if (file.cover) {
    fixtures::WriteBytes(
        path, decoding_test::Id3v2TagWithPicture(kCoverBytes) + fixtures::ReadBytes(path));
  }
  return path;
}

double CpuMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void Evict(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return;
  ::fdatasync(descriptor);
  ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
  ::close(descriptor);
}

void OurDecoder(const std::string& path, std::uint64_t frame) {
  auto decoder = audio::OpenDecoder(path);
  decoder->Seek(frame);
  std::vector<float> block(1152 * 2);
  decoder->Read(block.data(), 1152);
}

void OurSource(const std::string& path, std::uint64_t frame) {
  audio::Source source(audio::OpenDecoder(path));
  source.Seek(frame);
  std::vector<float> block(1152 * 2);
  source.Read(block.data(), 1152);
}

void LibraryReader(const std::string& path, std::uint64_t frame) {
  mpg123_handle* handle = mpg123_new(nullptr, nullptr);
  mpg123_param(handle, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
  mpg123_open(handle, path.c_str());
  mpg123_seek(handle, static_cast<off_t>(frame), SEEK_SET);
  std::vector<unsigned char> block(1152 * 8);
  std::size_t done = 0;
  mpg123_read(handle, block.data(), block.size(), &done);
  mpg123_delete(handle);
}

using Step = void (*)(const std::string&, std::uint64_t);
constexpr std::array<Step, 3> kSteps = {OurDecoder, OurSource, LibraryReader};

struct Samples {
  std::vector<double> wall;  // Milliseconds.
  std::vector<double> cpu;   // Milliseconds of processor time.
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Run(Step step, const std::string& path, std::uint64_t frame, bool cold, Samples& samples) {
  if (cold) Evict(path);
  const double cpu_start = CpuMilliseconds();
  const auto start = std::chrono::steady_clock::now();
  step(path, frame);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  samples.wall.push_back(took.count());
  samples.cpu.push_back(CpuMilliseconds() - cpu_start);
}

struct ProcessRun {
  double wall = 0;   // Milliseconds from spawn to exit.
  long hwm_kib = 0;  // Peak resident memory, as the process itself saw it.
};

// The peak resident memory of this process's image. Not ru_maxrss, which a
// spawned process starts at its parent's peak.
long PeakResidentKib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  long kib = 0;
  std::array<char, 256> line{};
  while (std::fgets(line.data(), line.size(), status) != nullptr) {
    if (std::sscanf(line.data(), "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// This program again, with --once: a fresh process, as the player is. It
// reports its peak resident memory on its standard output.
ProcessRun RunOnce(const std::string& path, std::uint64_t frame) {
  std::string self = "/proc/self/exe";
  std::string once = "--once";
  std::string file = path;
  std::string position = std::to_string(frame);
  std::array<char*, 5> argv = {self.data(), once.data(), file.data(), position.data(), nullptr};
  std::array<int, 2> pipe{};
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  ProcessRun run;
  if (spawned == 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    run.wall = took.count();
    std::array<char, 64> text{};
    const ssize_t got = ::read(pipe[0], text.data(), text.size() - 1);
    if (got > 0) run.hwm_kib = std::atol(text.data());
  }
  ::close(pipe[0]);
  return run;
}

int Once(const std::string& path, const char* frame) {
  try {
    OurSource(path, std::stoull(frame));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "seek_bench: %s\n", error.what());
    return 1;
  }
  std::printf("%ld\n", PeakResidentKib());
  return 0;
}

void PrintTimes(const std::vector<std::string>& paths, bool cold) {
  std::array<std::array<Samples, kSteps.size()>, kCases.size()> samples{};
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t index = 0; index < kCases.size(); ++index) {
      const BenchCase& bench = kCases[index];
      for (std::size_t step = 0; step < kSteps.size(); ++step) {
        Run(kSteps[step], paths[bench.file], bench.seconds * kRate, cold, samples[index][step]);
      }
    }
  }
  std::printf(
      "\nopen + seek + first block, median of %d rounds, cases interleaved (%s)\n", kRounds,
      cold ? "file evicted from the page cache before each run" : "files in the page cache");
  std::printf("%-28s %16s %16s %16s\n", "", "decoder", "source", "mpg123's reader");
  std::printf("%-28s %16s %16s %16s\n", "case", "wall/cpu ms", "wall/cpu ms", "wall/cpu ms");
  for (std::size_t index = 0; index < kCases.size(); ++index) {
    std::printf("%-28s", kCases[index].name);
    for (const Samples& step : samples[index]) {
      std::printf(" %7.2f/%-8.2f", Median(step.wall), Median(step.cpu));
    }
    std::printf("\n");
    // A deep case follows its shallow one: their difference, as the
    // median of the differences of each round's pair.
    if (kCases[index].seconds == 1800) {
      std::printf("%-28s", "  deep - shallow");
      for (std::size_t step = 0; step < kSteps.size(); ++step) {
        std::vector<double> wall;
        std::vector<double> cpu;
        for (int round = 0; round < kRounds; ++round) {
          const auto at = static_cast<std::size_t>(round);
          wall.push_back(samples[index][step].wall[at] - samples[index - 1][step].wall[at]);
          cpu.push_back(samples[index][step].cpu[at] - samples[index - 1][step].cpu[at]);
        }
        std::printf(" %+7.2f/%-+8.2f", Median(wall), Median(cpu));
      }
      std::printf("\n");
    }
  }
}

void PrintProcesses(const std::vector<std::string>& paths) {
  constexpr int kProcessRounds = 7;
  std::printf("\nthe source in a process of its own, median of %d (wall includes exec and exit)\n",
              kProcessRounds);
  std::printf("%-28s %10s %14s\n", "case", "wall ms", "peak RSS KiB");
  std::array<std::vector<double>, kCases.size()> walls{};
  std::array<std::vector<double>, kCases.size()> rss{};
  for (int round = 0; round < kProcessRounds; ++round) {
    for (std::size_t index = 0; index < kCases.size(); ++index) {
      const ProcessRun run = RunOnce(paths[kCases[index].file], kCases[index].seconds * kRate);
      walls[index].push_back(run.wall);
      rss[index].push_back(static_cast<double>(run.hwm_kib));
    }
  }
  for (std::size_t index = 0; index < kCases.size(); ++index) {
    std::printf("%-28s %10.2f %14.0f\n", kCases[index].name, Median(walls[index]),
                Median(rss[index]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) return Once(argv[2], argv[3]);
  int next = 1;
  const bool cold = argc > next && std::strcmp(argv[next], "--cold") == 0;
  if (cold) ++next;
  const std::string directory = argc > next ? argv[next] : "/tmp/veskar-bench";
  ::mkdir(directory.c_str(), 0755);
  try {
    std::vector<std::string> paths;
    for (const BenchFile& file : kFiles) paths.push_back(Prepare(directory, file));
    PrintTimes(paths, cold);
    PrintProcesses(paths);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "seek_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
