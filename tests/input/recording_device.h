// A uinput device for tests: records every call the injector makes (opens
// with their flags, request numbers with their int argument or record bytes,
// the bytes of every write, closes) and fails chosen calls with a chosen
// errno.
#pragma once

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input/device.h"

namespace inputtest {

struct DeviceCall {
  enum Kind { kOpen, kIoctl, kWrite, kClose };
  Kind kind = kOpen;
  std::string path;          // open
  int flags = 0;             // open
  unsigned long request = 0; // ioctl
  int arg = 0;               // ioctl with an int argument
  std::string record;        // ioctl with a record: its bytes
  std::string bytes;         // write
  int fd = -1;
  int result = 0;            // the errno this call answered (0: success)
};

class RecordingDevice : public input::Device {
 public:
  static constexpr int kFd = 7;

  void FailOpen(int err) {
    std::lock_guard<std::mutex> lock(mu_);
    open_err_ = err;
  }
  // Fails the request whose int argument (or, for a record, its leading
  // 16-bit field: the axis code of an axis set-up) equals `arg`; any argument
  // when `arg` is empty.
  void FailIoctl(unsigned long request, std::optional<int> arg, int err) {
    std::lock_guard<std::mutex> lock(mu_);
    ioctl_fails_.push_back({request, arg, err});
  }
  // Fails the nth write (counted from 0).
  void FailWrite(size_t nth, int err) {
    std::lock_guard<std::mutex> lock(mu_);
    write_fails_.push_back({nth, err});
  }

  std::vector<DeviceCall> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The bytes of every write that succeeded, in order.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.kind == DeviceCall::kWrite && c.result == 0) out.push_back(c.bytes);
    }
    return out;
  }

  int Open(const char* path, int flags) override {
    std::lock_guard<std::mutex> lock(mu_);
    DeviceCall c;
    c.kind = DeviceCall::kOpen;
    c.path = path;
    c.flags = flags;
    c.result = open_err_;
    c.fd = open_err_ ? -1 : kFd;
    calls_.push_back(c);
    return open_err_ ? -open_err_ : kFd;
  }
  int Ioctl(int fd, unsigned long request, int arg) override {
    std::lock_guard<std::mutex> lock(mu_);
    DeviceCall c;
    c.kind = DeviceCall::kIoctl;
    c.fd = fd;
    c.request = request;
    c.arg = arg;
    c.result = IoctlFailure(request, arg);
    calls_.push_back(c);
    return c.result;
  }
  int IoctlRecord(int fd, unsigned long request, const void* record, size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    DeviceCall c;
    c.kind = DeviceCall::kIoctl;
    c.fd = fd;
    c.request = request;
    c.record.assign(static_cast<const char*>(record), size);
    uint16_t lead = 0;
    if (size >= 2) std::memcpy(&lead, record, 2);
    c.result = IoctlFailure(request, lead);
    calls_.push_back(c);
    return c.result;
  }
  int Write(int fd, const void* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    DeviceCall c;
    c.kind = DeviceCall::kWrite;
    c.fd = fd;
    c.bytes.assign(static_cast<const char*>(data), size);
    for (const auto& f : write_fails_) {
      if (f.nth == writes_) c.result = f.err;
    }
    ++writes_;
    calls_.push_back(c);
    return c.result;
  }
  void Close(int fd) override {
    std::lock_guard<std::mutex> lock(mu_);
    DeviceCall c;
    c.kind = DeviceCall::kClose;
    c.fd = fd;
    calls_.push_back(c);
  }

 private:
  struct IoctlFail {
    unsigned long request;
    std::optional<int> arg;
    int err;
  };
  struct WriteFail {
    size_t nth;
    int err;
  };
  int IoctlFailure(unsigned long request, int arg) const {
    for (const auto& f : ioctl_fails_) {
      if (f.request == request && (!f.arg || *f.arg == arg)) return f.err;
    }
    return 0;
  }

  mutable std::mutex mu_;
  int open_err_ = 0;
  std::vector<IoctlFail> ioctl_fails_;
  std::vector<WriteFail> write_fails_;
  size_t writes_ = 0;
  std::vector<DeviceCall> calls_;
};

}  // namespace inputtest
