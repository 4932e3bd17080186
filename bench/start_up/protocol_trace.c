// Preloaded into the program by bench/start_up/run.py --timeline: notes the
// wall-clock time of every DevTools message the program writes to the
// browser or reads from it (its first 200 bytes), one line each, so that the
// start can be cut into its steps. It takes itself out of the environment
// at once, so the browser and the program's other children run without it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static int out_fd = -1;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_readv)(int, const struct iovec*, int);

static void resolve(void) {
  if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (!real_writev) real_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
  if (!real_read) real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (!real_readv) real_readv = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "readv");
}

static void line(char dir, const char* body, size_t n) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  char out[300];
  if (n > 200) n = 200;
  int len = snprintf(out, sizeof out, "%lld.%06ld %c ", (long long)t.tv_sec, t.tv_nsec / 1000, dir);
  for (size_t i = 0; i < n && len < (int)sizeof out - 2; ++i) out[len++] = (body[i] == '\n' || body[i] == 0) ? ' ' : body[i];
  out[len++] = '\n';
  pthread_mutex_lock(&mu);
  real_write(out_fd, out, (size_t)len);
  pthread_mutex_unlock(&mu);
}

__attribute__((constructor)) static void start(void) {
  resolve();
  const char* p = getenv("START_UP_TRACE");
  if (p) out_fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  unsetenv("START_UP_TRACE");
  unsetenv("LD_PRELOAD");
  if (out_fd >= 0) line('S', "main", 4);
}

// Protocol messages only: JSON objects with an id or a method.
static void note(char dir, int fd, const char* b, size_t n) {
  if (out_fd < 0 || fd == out_fd || fd < 3) return;
  size_t s = 0;
  for (size_t k = 0; k <= n; ++k) {
    if (k == n || b[k] == 0) {
      if (k > s && b[s] == '{' && (memmem(b + s, k - s < 64 ? k - s : 64, "\"id\"", 4) ||
                                   memmem(b + s, k - s < 64 ? k - s : 64, "\"method\"", 8)))
        line(dir, b + s, k - s);
      s = k + 1;
    }
  }
}

ssize_t write(int fd, const void* b, size_t n) {
  resolve();
  note('W', fd, b, n);
  return real_write(fd, b, n);
}
ssize_t writev(int fd, const struct iovec* v, int c) {
  resolve();
  if (c > 0) note('W', fd, v[0].iov_base, v[0].iov_len);
  return real_writev(fd, v, c);
}
ssize_t read(int fd, void* b, size_t n) {
  resolve();
  ssize_t r = real_read(fd, b, n);
  if (r > 0) note('R', fd, b, (size_t)r);
  return r;
}
ssize_t readv(int fd, const struct iovec* v, int c) {
  resolve();
  ssize_t r = real_readv(fd, v, c);
  if (r > 0 && c > 0) note('R', fd, v[0].iov_base, (size_t)r < v[0].iov_len ? (size_t)r : v[0].iov_len);
  return r;
}
