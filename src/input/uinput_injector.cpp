/*
 * Drives a virtual input device through the Device interface. Init opens the uinput file, declares
 * event types, buttons, keys, wheels and absolute axes, and then creates the device. Each later
 * operation, holding mu_, checks that the device is usable, writes its events and ends them with a
 * sync report. Close destroys the device and marks the injector closed for good; LockWorkStation
 * checks only that mark and then hands off to SessionLocker.
 */
#include "input/uinput_injector.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <cstring>
#include <string>

#include "base/strings.h"

namespace input {
namespace {

// Each write and ioctl passes sizeof these structs, so a layout other than the expected 64-bit one
// stops the build.
static_assert(sizeof(input_event) == 24);
static_assert(sizeof(uinput_setup) == 92);
static_assert(sizeof(uinput_abs_setup) == 28);

constexpr char kPath[] = "/dev/uinput";
constexpr char kDeviceName[] = "quorvane-input";

std::string ErrnoText(int err) { return base::ToLower(std::strerror(err)); }

base::Error CallError(const char* what, int err) { return base::Error(std::string(what) + ": " + ErrnoText(err)); }

}  // namespace

UInputInjector::UInputInjector(std::shared_ptr<Device> device, SessionLocker locker)
    : device_(std::move(device)), locker_(locker) {}

UInputInjector::~UInputInjector() { Close(); }

base::Error UInputInjector::Init(int screen_width, int screen_height) {
  std::lock_guard<std::mutex> lock(mu_);
  // Closing is final: Init after Close fails even though fd_ is -1.
  if (closed_) return base::Error("uinput: device closed");
  if (fd_ >= 0) return base::Error("uinput: device already created");
  int fd = device_->Open(kPath, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    // Open returns -errno, so -fd is the positive errno; EACCES gives "permission denied".
    return base::Errorf("open uinput: open {}: {} (try running as root or adding user to 'input' group)", kPath,
                        ErrnoText(-fd));
  }
  fd_ = fd;
  screen_width_ = screen_width;
  screen_height_ = screen_height;
  // On a failed setup the file is closed and fd_ is reset, so a later Init can start over.
  if (auto err = Setup(screen_width, screen_height)) {
    device_->Close(fd_);
    fd_ = -1;
    return err;
  }
  return {};
}

// Steps after the open; the caller closes the file when one fails.
base::Error UInputInjector::Setup(int screen_width, int screen_height) {
  for (int type : {EV_KEY, EV_REL, EV_ABS}) {
    if (int e = device_->Ioctl(fd_, UI_SET_EVBIT, type)) return CallError("set evbit", e);
  }
  for (int button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) {
    if (int e = device_->Ioctl(fd_, UI_SET_KEYBIT, button)) return CallError("set keybit", e);
  }
  // The keyboard's keys: a code the kernel refuses is left out.
  for (int key = 1; key <= 255; ++key) (void)device_->Ioctl(fd_, UI_SET_KEYBIT, key);
  for (int axis : {REL_WHEEL, REL_HWHEEL}) {
    if (int e = device_->Ioctl(fd_, UI_SET_RELBIT, axis)) return CallError("set relbit", e);
  }
  for (int axis : {ABS_X, ABS_Y}) {
    if (int e = device_->Ioctl(fd_, UI_SET_ABSBIT, axis)) return CallError("set absbit", e);
  }
  struct Axis {
    uint16_t code;
    int maximum;
    const char* what;
  };
  // Each axis spans 0 (left by the memset) to the screen size, so MoveMouse takes pixels: with
  // width 1920, x = 960 is mid-screen.
  for (const Axis& a : {Axis{ABS_X, screen_width, "abs setup X"}, Axis{ABS_Y, screen_height, "abs setup Y"}}) {
    uinput_abs_setup abs;
    std::memset(&abs, 0, sizeof abs);
    abs.code = a.code;
    abs.absinfo.maximum = a.maximum;
    if (int e = device_->IoctlRecord(fd_, UI_ABS_SETUP, &abs, sizeof abs)) return CallError(a.what, e);
  }
  uinput_setup setup;
  std::memset(&setup, 0, sizeof setup);
  setup.id.bustype = BUS_USB;
  setup.id.vendor = 0x1234;
  setup.id.product = 0x5678;
  setup.id.version = 1;
  std::memcpy(setup.name, kDeviceName, sizeof kDeviceName);
  setup.ff_effects_max = 0;
  if (int e = device_->IoctlRecord(fd_, UI_DEV_SETUP, &setup, sizeof setup)) return CallError("dev setup", e);
  // Creation comes last, after every capability and the setup record have been declared.
  if (int e = device_->Ioctl(fd_, UI_DEV_CREATE, 0)) return CallError("dev create", e);
  return {};
}

base::Error UInputInjector::Usable() const {
  if (closed_) return base::Error("uinput: device closed");
  if (fd_ < 0) return base::Error("uinput: device not created");
  return {};
}

base::Error UInputInjector::WriteEvent(uint16_t type, uint16_t code, int32_t value) {
  input_event ev;
  std::memset(&ev, 0, sizeof ev);  // the kernel stamps the time
  ev.type = type;
  ev.code = code;
  ev.value = value;
  if (int e = device_->Write(fd_, &ev, sizeof ev)) return base::Errorf("write {}: {}", kPath, ErrnoText(e));
  return {};
}

// SYN_REPORT marks the events written before it as one report, so a reader applies x and y
// together.
base::Error UInputInjector::Sync() { return WriteEvent(EV_SYN, SYN_REPORT, 0); }

base::Error UInputInjector::MoveMouse(int x, int y) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Usable()) return err;
  // Both axes are written before a single sync, so the pointer moves straight to (x, y).
  if (auto err = WriteEvent(EV_ABS, ABS_X, x)) return err;
  if (auto err = WriteEvent(EV_ABS, ABS_Y, y)) return err;
  return Sync();
}

base::Error UInputInjector::MouseButton(uint8_t button, bool pressed) {
  // 1 maps to right and 2 to middle; 0 and every other value press the left button.
  const uint16_t code = button == 1 ? BTN_RIGHT : button == 2 ? BTN_MIDDLE : BTN_LEFT;
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Usable()) return err;
  if (auto err = WriteEvent(EV_KEY, code, pressed ? 1 : 0)) return err;
  return Sync();
}

base::Error UInputInjector::Key(uint16_t key_code, bool pressed) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Usable()) return err;
  if (auto err = WriteEvent(EV_KEY, key_code, pressed ? 1 : 0)) return err;
  return Sync();
}

base::Error UInputInjector::Scroll(int delta_x, int delta_y) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Usable()) return err;
  // Vertical wheel first, then horizontal. A zero delta writes nothing for its axis, so Scroll(0,
  // 0) sends only the sync.
  if (delta_y != 0) {
    if (auto err = WriteEvent(EV_REL, REL_WHEEL, delta_y)) return err;
  }
  if (delta_x != 0) {
    if (auto err = WriteEvent(EV_REL, REL_HWHEEL, delta_x)) return err;
  }
  return Sync();
}

// The lock commands run outside the device lock: other clients' input goes on
// while loginctl answers.
base::Error UInputInjector::LockWorkStation() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error("uinput: device closed");
  }
  return locker_.Lock();
}

void UInputInjector::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // closed_ is set before the descriptor check, so an injector that was never initialised still
  // ends closed. A second Close, including the destructor's, returns here.
  if (closed_) return;
  closed_ = true;
  if (fd_ < 0) return;
  (void)device_->Ioctl(fd_, UI_DEV_DESTROY, 0);
  // The device is destroyed before its file is closed, and the file is closed even when the
  // destroy fails.
  device_->Close(fd_);
  fd_ = -1;
}

std::shared_ptr<Injector> NewInjector() {
  return std::make_shared<UInputInjector>(std::make_shared<KernelDevice>(), SessionLocker());
}

}  // namespace input
