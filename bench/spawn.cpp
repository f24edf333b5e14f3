// Starts one player and reports when it started and ended and what it used.
//
//   bench-spawn PROGRAM ARGUMENT...
//
// prints one line on stdout: the CLOCK_MONOTONIC seconds just before fork and
// just after wait4, the wait status, user and system CPU seconds and the
// peak RSS in KiB. The player's stdin and stdout are /dev/null.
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

namespace {

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench-spawn PROGRAM ARGUMENT...\n", stderr);
    return 2;
  }
  std::fflush(stdout);
  const double started = monotonic_seconds();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("bench-spawn: fork");
    return 1;
  }
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execvp(argv[1], argv + 1);
    std::perror("bench-spawn: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("bench-spawn: wait4");
    return 1;
  }
  const double ended = monotonic_seconds();
  std::printf("%.6f %.6f %d %.6f %.6f %ld\n", started, ended, status, seconds(usage.ru_utime),
              seconds(usage.ru_stime), usage.ru_maxrss);
  return 0;
}
