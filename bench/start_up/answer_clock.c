// Preloaded into the program by bench/start_up/run.py: notes the wall-clock
// time of the first write that carries an IPC answer to the browser (the
// program answers a page's call by calling __brindleAnswer in the page).
// It takes itself out of the environment at once, so the browser and the
// program's other children run without it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// The answer as a call of the resolver with its arguments, or as a script.
static const char kCall[] = "\"functionDeclaration\":\"__brindleAnswer\"";
static const char kScript[] = "\"expression\":\"__brindleAnswer(";
static char* out_path;
static atomic_int noted;
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);

__attribute__((constructor)) static void start(void) {
  real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  real_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
  const char* p = getenv("START_UP_CLOCK");
  if (p) out_path = strdup(p);
  unsetenv("START_UP_CLOCK");
  unsetenv("LD_PRELOAD");
}

static void look(const void* buf, size_t n) {
  if (!out_path || atomic_load(&noted)) return;
  if (!memmem(buf, n, kCall, sizeof kCall - 1) && !memmem(buf, n, kScript, sizeof kScript - 1)) return;
  if (atomic_exchange(&noted, 1)) return;
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  char line[64];
  const int len = snprintf(line, sizeof line, "%lld.%09ld\n", (long long)t.tv_sec, t.tv_nsec);
  const int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (real_write(fd, line, (size_t)len) != len) unlink(out_path);
  close(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  look(buf, n);
  return real_write(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  if (!real_writev) real_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
  for (int i = 0; i < count; ++i) look(iov[i].iov_base, iov[i].iov_len);
  return real_writev(fd, iov, count);
}
