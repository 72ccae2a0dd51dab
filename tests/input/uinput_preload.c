/* A stand-in for /dev/uinput inside a real daemon process, loaded with
 * LD_PRELOAD by the tests. The open of exactly "/dev/uinput" gets a memory
 * file; ioctls, writes and the close on that descriptor succeed and are
 * recorded, one line each, in the file named by QV_UINPUT_RECORD:
 *
 *   open 0x80001                    the open flags
 *   ioctl 0x40045564 1              a request with an int argument
 *   ioctl 0x401c5504 <hex bytes>    a request with a record
 *   write <hex bytes>               one write
 *   close
 *
 * Every other call passes through unchanged. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

static const char kPath[] = "/dev/uinput";
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static int device_fd = -1; /* the memory file standing in for the device */
static int record_fd = -1;

typedef int (*open_fn)(const char*, int, ...);
typedef int (*open2_fn)(const char*, int);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*close_fn)(int);

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

static ssize_t real_write(int fd, const void* buf, size_t n) {
  static write_fn fn;
  if (!fn) fn = (write_fn)next("write");
  return fn(fd, buf, n);
}

/* Appends one line to the record file; mu is held. */
static void record(const char* line) {
  if (record_fd < 0) {
    const char* path = getenv("QV_UINPUT_RECORD");
    static open_fn real_open;
    if (!real_open) real_open = (open_fn)next("open");
    if (!path || !real_open) return;
    record_fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (record_fd < 0) return;
  }
  size_t n = strlen(line);
  while (n > 0) {
    ssize_t w = real_write(record_fd, line, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    line += w;
    n -= (size_t)w;
  }
}

static void hex(char* out, const void* data, size_t n) {
  const unsigned char* p = data;
  for (size_t i = 0; i < n; ++i) sprintf(out + 2 * i, "%02x", p[i]);
  out[2 * n] = '\0';
}

static int is_device(const char* path) { return path && strcmp(path, kPath) == 0; }

static int open_device(int flags) {
  pthread_mutex_lock(&mu);
  int fd = memfd_create("uinput", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
  if (fd >= 0) {
    device_fd = fd;
    char line[64];
    snprintf(line, sizeof line, "open 0x%x\n", (unsigned)flags);
    record(line);
  }
  pthread_mutex_unlock(&mu);
  return fd;
}

static int is_tracked(int fd) {
  pthread_mutex_lock(&mu);
  int tracked = fd >= 0 && fd == device_fd;
  pthread_mutex_unlock(&mu);
  return tracked;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

/* open and open64: the device, or the next definition of `name`. */
static int open_or_next(const char* name, const char* path, int flags, mode_t mode) {
  if (is_device(path)) return open_device(flags);
  open_fn fn = (open_fn)next(name);
  return fn(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_or_next("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_or_next("open64", path, flags, mode);
}

int __open_2(const char* path, int flags) {
  if (is_device(path)) return open_device(flags);
  static open2_fn fn;
  if (!fn) fn = (open2_fn)next("__open_2");
  return fn(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_device(path)) return open_device(flags);
  static openat_fn fn;
  if (!fn) fn = (openat_fn)next("openat");
  return fn(dirfd, path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!is_tracked(fd)) {
    static ioctl_fn fn;
    if (!fn) fn = (ioctl_fn)next("ioctl");
    return fn(fd, request, arg);
  }
  char line[512];
  if (request == UI_ABS_SETUP || request == UI_DEV_SETUP) {
    char bytes[2 * sizeof(struct uinput_setup) + 1];
    hex(bytes, arg, _IOC_SIZE(request));
    snprintf(line, sizeof line, "ioctl 0x%lx %s\n", request, bytes);
  } else {
    snprintf(line, sizeof line, "ioctl 0x%lx %d\n", request, (int)(long)arg);
  }
  pthread_mutex_lock(&mu);
  record(line);
  pthread_mutex_unlock(&mu);
  return 0;
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (!is_tracked(fd)) return real_write(fd, buf, n);
  char line[2 * 64 + 16];
  size_t shown = n > 64 ? 64 : n;
  char bytes[2 * 64 + 1];
  hex(bytes, buf, shown);
  snprintf(line, sizeof line, "write %s\n", bytes);
  pthread_mutex_lock(&mu);
  record(line);
  pthread_mutex_unlock(&mu);
  return (ssize_t)n;
}

int close(int fd) {
  static close_fn fn;
  if (!fn) fn = (close_fn)next("close");
  pthread_mutex_lock(&mu);
  if (fd >= 0 && fd == device_fd) {
    device_fd = -1;
    record("close\n");
  }
  pthread_mutex_unlock(&mu);
  return fn(fd);
}
