/*
 * Implements Device with the real system calls. Each call that a signal interrupts (EINTR) is
 * retried, and any other failure comes back as its errno value, negated only from Open so that a
 * descriptor and an error share one int.
 */
#include "input/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace input {

int KernelDevice::Open(const char* path, int flags) {
  for (;;) {
    int fd = ::open(path, flags);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

int KernelDevice::Ioctl(int fd, unsigned long request, int arg) {
  while (::ioctl(fd, request, arg) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int KernelDevice::IoctlRecord(int fd, unsigned long request, const void* record, size_t) {
  while (::ioctl(fd, request, record) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int KernelDevice::Write(int fd, const void* data, size_t size) {
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    // A short count is not retried; it is reported as EIO.
    if (n == static_cast<ssize_t>(size)) return 0;
    if (n >= 0) return EIO;
    if (errno != EINTR) return errno;
  }
}

void KernelDevice::Close(int fd) { ::close(fd); }

}  // namespace input
