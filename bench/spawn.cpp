// SPDX-License-Identifier: GPL-2.0-or-later
// Starts a player and reports when it started and ended and what it used.
//
//   bench-spawn [-n COUNT] PROGRAM ARGUMENT...
//
// runs PROGRAM COUNT times (1 by default) one after the other, each started
// as soon as the one before has been waited for, as a caller playing phrase
// after phrase does, and prints one line per run on stdout: the
// CLOCK_MONOTONIC seconds just before fork and just after wait4, the wait
// status, user and system CPU seconds and the peak RSS in KiB. The player's
// stdin and stdout are /dev/null.
//
// Why a program of its own: a process's ru_maxrss starts at the high-water
// RSS of the image it was exec'd from, so a player started straight from
// the Python harness would inherit the harness's tens of MiB. This launcher
// is linked statically and stays well under 1 MiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) * 1e-6;
}

// Runs the program once; false when it could not be run or waited for.
bool run_once(char** argv) {
  std::fflush(stdout);
  const double started = monotonic_seconds();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("bench-spawn: fork");
    return false;
  }
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv);
    std::perror("bench-spawn: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("bench-spawn: wait4");
    return false;
  }
  const double ended = monotonic_seconds();
  std::printf("%.6f %.6f %d %.6f %.6f %ld\n", started, ended, status, seconds(usage.ru_utime),
              seconds(usage.ru_stime), usage.ru_maxrss);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  long count = 1;
  if (argc > 2 && std::strcmp(argv[1], "-n") == 0) {
    count = std::strtol(argv[2], nullptr, 10);
    first = 3;
  }
  if (argc <= first || count < 1) {
    std::fputs("usage: bench-spawn [-n COUNT] PROGRAM ARGUMENT...\n", stderr);
    return 2;
  }
  for (long run = 0; run < count; ++run) {
    if (!run_once(argv + first)) return 1;
  }
  return 0;
}
