// The host's input injector: a virtual USB mouse and keyboard
// ("quorvane-input") created through the kernel's uinput interface. Init
// announces the device with absolute axes spanning the screen size; every
// operation then writes its events, one 24-byte record per write, ended by a
// synchronisation report. One lock keeps the events of one operation together
// when several clients inject at once. After Close every call fails with
// "uinput: device closed" and touches no descriptor.
#pragma once

#include <memory>
#include <mutex>

#include "input/device.h"
#include "input/injector.h"
#include "input/session_lock.h"

namespace input {

class UInputInjector : public Injector {
 public:
  UInputInjector(std::shared_ptr<Device> device, SessionLocker locker);
  ~UInputInjector() override;

  void Close() override;
  base::Error Init(int screen_width, int screen_height) override;
  base::Error Key(uint16_t key_code, bool pressed) override;
  base::Error LockWorkStation() override;
  base::Error MouseButton(uint8_t button, bool pressed) override;
  base::Error MoveMouse(int x, int y) override;
  base::Error Scroll(int delta_x, int delta_y) override;

 private:
  base::Error Usable() const;  // mu_ held
  base::Error WriteEvent(uint16_t type, uint16_t code, int32_t value);  // mu_ held
  base::Error Sync();                                                    // mu_ held
  base::Error Setup(int screen_width, int screen_height);                // mu_ held

  const std::shared_ptr<Device> device_;
  const SessionLocker locker_;
  mutable std::mutex mu_;
  int fd_ = -1;
  bool closed_ = false;
  int screen_width_ = 0;
  int screen_height_ = 0;
};

// The daemon's injector: uinput through the kernel, the session lock with
// its 5-second limit. Not yet initialised.
std::shared_ptr<Injector> NewInjector();

}  // namespace input
