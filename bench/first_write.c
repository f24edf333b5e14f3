// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into a player (LD_PRELOAD), tells when it first hands a large
// block to a socket: on PulseAudio, whose local clients here send their
// frames over the socket, that is the first audio the server gets. Prints
// "first-write SECONDS" (CLOCK_MONOTONIC) on the descriptor named by
// FIRST_WRITE_FD once. The sink renders in periods of tens of milliseconds,
// so a recording cannot tell a cost of a few; this can.
//   cc -O2 -shared -fPIC -o first_write.so bench/first_write.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kLargeBytes = 4096 };
static atomic_int reported;

static void Note(int fd, size_t bytes) {
  if (bytes < kLargeBytes) return;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return;
  if (atomic_exchange(&reported, 1)) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* named = getenv("FIRST_WRITE_FD");
  if (named == NULL) return;
  char line[64];
  const int length = snprintf(line, sizeof line, "first-write %.6f\n",
                              (double)now.tv_sec + (double)now.tv_nsec / 1e9);
  ssize_t (*real_write)(int, const void*, size_t) = dlsym(RTLD_NEXT, "write");
  if (real_write(atoi(named), line, (size_t)length) < 0) return;
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  static ssize_t (*real)(int, const struct msghdr*, int);
  if (real == NULL) real = dlsym(RTLD_NEXT, "sendmsg");
  size_t bytes = 0;
  for (size_t part = 0; part < message->msg_iovlen; ++part) bytes += message->msg_iov[part].iov_len;
  Note(fd, bytes);
  return real(fd, message, flags);
}

ssize_t sendto(int fd, const void* buffer, size_t bytes, int flags, const struct sockaddr* to,
               socklen_t length) {
  static ssize_t (*real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
  if (real == NULL) real = dlsym(RTLD_NEXT, "sendto");
  Note(fd, bytes);
  return real(fd, buffer, bytes, flags, to, length);
}

ssize_t send(int fd, const void* buffer, size_t bytes, int flags) {
  static ssize_t (*real)(int, const void*, size_t, int);
  if (real == NULL) real = dlsym(RTLD_NEXT, "send");
  Note(fd, bytes);
  return real(fd, buffer, bytes, flags);
}

ssize_t write(int fd, const void* buffer, size_t bytes) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) real = dlsym(RTLD_NEXT, "write");
  Note(fd, bytes);
  return real(fd, buffer, bytes);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  static ssize_t (*real)(int, const struct iovec*, int);
  if (real == NULL) real = dlsym(RTLD_NEXT, "writev");
  size_t bytes = 0;
  for (int part = 0; part < count; ++part) bytes += parts[part].iov_len;
  Note(fd, bytes);
  return real(fd, parts, count);
}
