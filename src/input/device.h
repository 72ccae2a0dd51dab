// The calls the uinput injector makes on its device file, behind one small
// interface: the kernel's own in the daemon, a recording stand-in in tests.
// Every call reports a failure as a positive errno value and success as 0.
#pragma once

#include <cstddef>

namespace input {

class Device {
 public:
  virtual ~Device() = default;
  // The new descriptor, or -errno.
  virtual int Open(const char* path, int flags) = 0;
  // A request whose argument is a plain int (or none: pass 0).
  virtual int Ioctl(int fd, unsigned long request, int arg) = 0;
  // A request whose argument is a record of `size` bytes.
  virtual int IoctlRecord(int fd, unsigned long request, const void* record, size_t size) = 0;
  // One whole write; a short write is EIO.
  virtual int Write(int fd, const void* data, size_t size) = 0;
  virtual void Close(int fd) = 0;
};

// The kernel's calls (open, ioctl, write, close), retried on EINTR.
class KernelDevice : public Device {
 public:
  int Open(const char* path, int flags) override;
  int Ioctl(int fd, unsigned long request, int arg) override;
  int IoctlRecord(int fd, unsigned long request, const void* record, size_t size) override;
  int Write(int fd, const void* data, size_t size) override;
  void Close(int fd) override;
};

}  // namespace input
