// The uinput injector over a recording device: the calls that create the
// device, the event records, failures, closing, several clients at once;
// and locking the session through stand-in loginctl and xdg-screensaver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datachannel/input_handler.h"
#include "input/uinput_injector.h"
#include "device_events.h"
#include "input_messages.h"
#include "recording_device.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using inputtest::DeviceCall;
using inputtest::Ev;
using inputtest::RecordingDevice;

// The request numbers as the kernel's uinput interface defines them.
constexpr unsigned long kSetEvBit = 0x40045564;
constexpr unsigned long kSetKeyBit = 0x40045565;
constexpr unsigned long kSetRelBit = 0x40045566;
constexpr unsigned long kSetAbsBit = 0x40045567;
constexpr unsigned long kAbsSetup = 0x401c5504;
constexpr unsigned long kDevSetup = 0x405c5503;
constexpr unsigned long kDevCreate = 0x5501;
constexpr unsigned long kDevDestroy = 0x5502;

std::vector<Ev> Events(const RecordingDevice& dev) {
  std::vector<Ev> out;
  for (const auto& w : dev.Writes()) out.push_back(inputtest::DecodeEvent(w));
  return out;
}

std::string AbsRecord(uint16_t code, int32_t maximum) {
  std::string r(28, '\0');
  std::memcpy(r.data(), &code, 2);
  std::memcpy(r.data() + 4 + 8, &maximum, 4);  // value, minimum, maximum
  return r;
}
std::string SetupRecord() {
  std::string r(92, '\0');
  const uint16_t id[4] = {3, 0x1234, 0x5678, 1};
  std::memcpy(r.data(), id, 8);
  std::memcpy(r.data() + 8, "quorvane-input", 14);
  return r;  // the name zero-padded to 80 bytes, then 0 effects
}

struct Injected {
  std::shared_ptr<RecordingDevice> dev = std::make_shared<RecordingDevice>();
  std::shared_ptr<input::UInputInjector> inj = std::make_shared<input::UInputInjector>(dev, input::SessionLocker());
};

// The device ready, with the set-up calls already made.
Injected Ready() {
  Injected r;
  EXPECT_FALSE(r.inj->Init(1920, 1080));
  return r;
}
size_t SetupCalls() { return 1 + 3 + 3 + 255 + 2 + 2 + 2 + 1 + 1; }

TEST(UInputInjectorTest, InitCreatesTheDeviceInOrder) {
  Injected r;
  ASSERT_FALSE(r.inj->Init(1920, 1080));
  auto calls = r.dev->Calls();
  ASSERT_EQ(calls.size(), SetupCalls());
  EXPECT_EQ(calls[0].kind, DeviceCall::kOpen);
  EXPECT_EQ(calls[0].path, "/dev/uinput");
  EXPECT_EQ(calls[0].flags, O_WRONLY | O_CLOEXEC);

  struct Want {
    unsigned long request;
    int arg;
    std::string record;
  };
  std::vector<Want> want;
  for (int t : {1, 2, 3}) want.push_back({kSetEvBit, t, ""});
  for (int k : {0x110, 0x111, 0x112}) want.push_back({kSetKeyBit, k, ""});
  for (int k = 1; k <= 255; ++k) want.push_back({kSetKeyBit, k, ""});
  for (int a : {8, 6}) want.push_back({kSetRelBit, a, ""});
  for (int a : {0, 1}) want.push_back({kSetAbsBit, a, ""});
  want.push_back({kAbsSetup, 0, AbsRecord(0, 1920)});
  want.push_back({kAbsSetup, 0, AbsRecord(1, 1080)});
  want.push_back({kDevSetup, 0, SetupRecord()});
  want.push_back({kDevCreate, 0, ""});
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& c = calls[i + 1];
    SCOPED_TRACE("call " + std::to_string(i + 1));
    EXPECT_EQ(c.kind, DeviceCall::kIoctl);
    EXPECT_EQ(c.fd, RecordingDevice::kFd);
    EXPECT_EQ(c.request, want[i].request);
    EXPECT_EQ(c.record, want[i].record);
    if (want[i].record.empty()) {
      EXPECT_EQ(c.arg, want[i].arg);
    }
  }
}

TEST(UInputInjectorTest, InitFailuresCloseTheFileOnce) {
  struct Step {
    std::string what;
    unsigned long request;
    std::optional<int> arg;
  };
  const std::vector<Step> steps = {
      {"set evbit", kSetEvBit, 1},     {"set evbit", kSetEvBit, 3},       {"set keybit", kSetKeyBit, 0x110},
      {"set keybit", kSetKeyBit, 0x112}, {"set relbit", kSetRelBit, 6},   {"set absbit", kSetAbsBit, 0},
      {"abs setup X", kAbsSetup, 0},   {"abs setup Y", kAbsSetup, 1},     {"dev setup", kDevSetup, std::nullopt},
      {"dev create", kDevCreate, std::nullopt},
  };
  const std::vector<std::pair<int, std::string>> errnos = {{ENOTTY, "inappropriate ioctl for device"},
                                                           {EACCES, "permission denied"}};
  for (const auto& step : steps) {
    for (const auto& [err, text] : errnos) {
      SCOPED_TRACE(step.what + " " + text);
      Injected r;
      r.dev->FailIoctl(step.request, step.arg, err);
      auto e = r.inj->Init(1920, 1080);
      EXPECT_EQ(e.message(), step.what + ": " + text);
      auto calls = r.dev->Calls();
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls.back().kind, DeviceCall::kClose);
      EXPECT_EQ(calls.back().fd, RecordingDevice::kFd);
      EXPECT_EQ(calls[calls.size() - 2].result, err);  // the failed call is the last before the close
      size_t closes = 0;
      for (const auto& c : calls) closes += c.kind == DeviceCall::kClose;
      EXPECT_EQ(closes, 1u);
      // A failed device is not used: nothing reaches a descriptor afterwards.
      EXPECT_EQ(r.inj->MoveMouse(1, 1).message(), "uinput: device not created");
      r.inj->Close();
      EXPECT_EQ(r.dev->Calls().size(), calls.size());
    }
  }
}

TEST(UInputInjectorTest, KeyBitsTheKernelRefusesAreLeftOut) {
  Injected r;
  r.dev->FailIoctl(kSetKeyBit, 77, EINVAL);
  EXPECT_FALSE(r.inj->Init(1920, 1080));
  auto calls = r.dev->Calls();
  ASSERT_EQ(calls.size(), SetupCalls());
  EXPECT_EQ(calls.back().request, kDevCreate);
}

TEST(UInputInjectorTest, OpenFailures) {
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT,
       "open uinput: open /dev/uinput: no such file or directory (try running as root or adding user to 'input' "
       "group)"},
      {EACCES, "open uinput: open /dev/uinput: permission denied (try running as root or adding user to 'input' "
               "group)"},
  };
  for (const auto& [err, text] : cases) {
    Injected r;
    r.dev->FailOpen(err);
    EXPECT_EQ(r.inj->Init(1920, 1080).message(), text);
    auto calls = r.dev->Calls();
    ASSERT_EQ(calls.size(), 1u);  // no close of a descriptor that never was
    EXPECT_EQ(calls[0].kind, DeviceCall::kOpen);
  }
}

TEST(UInputInjectorTest, EventRecords) {
  struct Case {
    std::string name;
    std::function<base::Error(input::Injector&)> op;
    std::vector<Ev> events;
  };
  const std::vector<Case> cases = {
      {"move to the axis maximum", [](auto& i) { return i.MoveMouse(1920, 0); }, {{3, 0, 1920}, {3, 1, 0}, {0, 0, 0}}},
      {"move unclamped", [](auto& i) { return i.MoveMouse(-5, 99999); }, {{3, 0, -5}, {3, 1, 99999}, {0, 0, 0}}},
      {"button 0 down", [](auto& i) { return i.MouseButton(0, true); }, {{1, 0x110, 1}, {0, 0, 0}}},
      {"button 3 up", [](auto& i) { return i.MouseButton(3, false); }, {{1, 0x110, 0}, {0, 0, 0}}},
      {"button 255 down", [](auto& i) { return i.MouseButton(255, true); }, {{1, 0x110, 1}, {0, 0, 0}}},
      {"button 1 down", [](auto& i) { return i.MouseButton(1, true); }, {{1, 0x111, 1}, {0, 0, 0}}},
      {"button 2 up", [](auto& i) { return i.MouseButton(2, false); }, {{1, 0x112, 0}, {0, 0, 0}}},
      {"key 0", [](auto& i) { return i.Key(0, true); }, {{1, 0, 1}, {0, 0, 0}}},
      {"key 300", [](auto& i) { return i.Key(300, false); }, {{1, 300, 0}, {0, 0, 0}}},
      {"key 30", [](auto& i) { return i.Key(30, true); }, {{1, 30, 1}, {0, 0, 0}}},
      {"scroll both", [](auto& i) { return i.Scroll(-1, 1); }, {{2, 8, 1}, {2, 6, -1}, {0, 0, 0}}},
      {"scroll vertical", [](auto& i) { return i.Scroll(0, -3); }, {{2, 8, -3}, {0, 0, 0}}},
      {"scroll horizontal", [](auto& i) { return i.Scroll(2, 0); }, {{2, 6, 2}, {0, 0, 0}}},
      {"scroll nothing", [](auto& i) { return i.Scroll(0, 0); }, {{0, 0, 0}}},
  };
  for (const auto& c : cases) {
    auto r = Ready();
    EXPECT_FALSE(c.op(*r.inj)) << c.name;
    EXPECT_EQ(Events(*r.dev), c.events) << c.name;
    for (const auto& call : r.dev->Calls()) EXPECT_EQ(call.fd, RecordingDevice::kFd);
  }
}

TEST(UInputInjectorTest, AFailedWriteEndsTheOperation) {
  auto r = Ready();
  r.dev->FailWrite(1, ENOSPC);
  EXPECT_EQ(r.inj->MoveMouse(10, 20).message(), "write /dev/uinput: no space left on device");
  size_t writes = 0;
  for (const auto& c : r.dev->Calls()) writes += c.kind == DeviceCall::kWrite;
  EXPECT_EQ(writes, 2u);
  EXPECT_EQ(Events(*r.dev), (std::vector<Ev>{{3, 0, 10}}));
  // The next operation goes out whole.
  EXPECT_FALSE(r.inj->Key(30, true));
  EXPECT_EQ(Events(*r.dev), (std::vector<Ev>{{3, 0, 10}, {1, 30, 1}, {0, 0, 0}}));
}

TEST(UInputInjectorTest, CloseDestroysOnceAndLaterCallsTouchNothing) {
  auto r = Ready();
  r.inj->Close();
  auto calls = r.dev->Calls();
  ASSERT_EQ(calls.size(), SetupCalls() + 2);
  EXPECT_EQ(calls[calls.size() - 2].request, kDevDestroy);
  EXPECT_EQ(calls[calls.size() - 2].fd, RecordingDevice::kFd);
  EXPECT_EQ(calls.back().kind, DeviceCall::kClose);
  r.inj->Close();
  EXPECT_EQ(r.inj->MoveMouse(5, 5).message(), "uinput: device closed");
  EXPECT_EQ(r.inj->Key(30, true).message(), "uinput: device closed");
  EXPECT_EQ(r.inj->MouseButton(0, true).message(), "uinput: device closed");
  EXPECT_EQ(r.inj->Scroll(0, 0).message(), "uinput: device closed");
  EXPECT_EQ(r.inj->LockWorkStation().message(), "uinput: device closed");
  EXPECT_EQ(r.inj->Init(1920, 1080).message(), "uinput: device closed");
  EXPECT_EQ(r.dev->Calls().size(), calls.size());
}

// Two clients inject at once: each operation's records stay together.
TEST(UInputInjectorTest, OperationsOfTwoClientsNeverInterleave) {
  auto r = Ready();
  constexpr int kEach = 10000;
  std::thread moves([&] {
    for (int i = 0; i < kEach; ++i) EXPECT_FALSE(r.inj->MoveMouse(i, kEach - i));
  });
  std::thread keys([&] {
    for (int i = 0; i < kEach; ++i) EXPECT_FALSE(r.inj->Key(30, i % 2 == 0));
  });
  moves.join();
  keys.join();
  auto ev = Events(*r.dev);
  ASSERT_EQ(ev.size(), static_cast<size_t>(kEach * 3 + kEach * 2));
  int move_groups = 0;
  int key_groups = 0;
  int next_move = 0;
  for (size_t i = 0; i < ev.size();) {
    if (ev[i].type == 3) {
      ASSERT_LE(i + 3, ev.size());
      ASSERT_EQ(ev[i], (Ev{3, 0, next_move})) << i;
      ASSERT_EQ(ev[i + 1], (Ev{3, 1, kEach - next_move})) << i;
      ASSERT_EQ(ev[i + 2], (Ev{0, 0, 0})) << i;
      ++next_move;
      ++move_groups;
      i += 3;
    } else {
      ASSERT_LE(i + 2, ev.size());
      ASSERT_EQ(ev[i], (Ev{1, 30, key_groups % 2 == 0 ? 1 : 0})) << i;
      ASSERT_EQ(ev[i + 1], (Ev{0, 0, 0})) << i;
      ++key_groups;
      i += 2;
    }
  }
  EXPECT_EQ(move_groups, kEach);
  EXPECT_EQ(key_groups, kEach);
}

// ---- locking the session ----

// Stand-in loginctl and xdg-screensaver first (and alone) on PATH; each
// records its arguments, and whether the daemon's token reached it, in a file.
class SessionLock : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-lock"};
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "bin");
    for (const char* name : {"PATH", "XDG_SESSION_ID", "QUORVANE_TOKEN"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    ::unsetenv("XDG_SESSION_ID");
    ::setenv("QUORVANE_TOKEN", "secret-token", 1);
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A stand-in whose body runs after it recorded "<name> <args> token=<...>".
  void StandIn(const std::string& name, const std::string& body) {
    fs::path p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $* token=${QUORVANE_TOKEN:-none}\" >> " << Record()
                     << "\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Record() const { return (dir_ / "record").string(); }
  std::vector<std::string> Ran() const {
    std::vector<std::string> out;
    std::ifstream in(Record());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SessionLock, CommandsAndOutcomes) {
  const std::string uid = std::to_string(::getuid());
  const std::string show = "loginctl show-user " + uid + " --property=Display --value token=none";
  struct Case {
    std::string name;
    std::string session_id;  // XDG_SESSION_ID ("" unset)
    std::string loginctl;    // stand-in bodies ("-": absent)
    std::string saver;
    std::chrono::milliseconds limit;
    std::vector<std::string> ran;
    std::string log;    // the outcome line
    std::string error;  // the returned error ("" none)
  };
  const std::string lock_failed = "lock failed: loginctl: Failed to issue method call: No such session; "
                                  "xdg-screensaver: exit status 4";
  const std::vector<Case> cases = {
      {"own session", "7", "exit 0", "exit 0", input::kLockLimit,
       {"loginctl lock-session 7 token=none"}, "input: session locked (loginctl lock-session 7)", ""},
      {"graphical session of the user", "",
       "case \"$1\" in show-user) echo 3;; lock-session) exit 0;; *) exit 9;; esac", "exit 0", input::kLockLimit,
       {show, "loginctl lock-session 3 token=none"}, "input: session locked (loginctl lock-session 3)", ""},
      {"loginctl fails", "7", "echo 'Failed to issue method call: No such session' >&2; exit 1", "exit 0",
       input::kLockLimit, {"loginctl lock-session 7 token=none", "xdg-screensaver lock token=none"},
       "input: session locked (xdg-screensaver)", ""},
      {"no graphical session", "", "exit 0", "exit 0", input::kLockLimit,
       {show, "xdg-screensaver lock token=none"}, "input: session locked (xdg-screensaver)", ""},
      {"both fail", "7", "echo 'Failed to issue method call: No such session' >&2; exit 1", "exit 4",
       input::kLockLimit, {"loginctl lock-session 7 token=none", "xdg-screensaver lock token=none"},
       "input: " + lock_failed, lock_failed},
      // The limit leaves the stand-in time to record its start on a slow machine.
      {"loginctl hangs", "7", "exec /bin/sleep 600", "echo 'no screensaver' >&2; exit 1",
       std::chrono::milliseconds(2000), {"loginctl lock-session 7 token=none", "xdg-screensaver lock token=none"},
       "input: lock failed: loginctl: timed out after 2s; xdg-screensaver: no screensaver",
       "lock failed: loginctl: timed out after 2s; xdg-screensaver: no screensaver"},
      {"neither installed", "", "-", "-", input::kLockLimit, {},
       "input: lock failed: loginctl: exec: \"loginctl\": executable file not found in $PATH; xdg-screensaver: exec: "
       "\"xdg-screensaver\": executable file not found in $PATH",
       "lock failed: loginctl: exec: \"loginctl\": executable file not found in $PATH; xdg-screensaver: exec: "
       "\"xdg-screensaver\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "record");
    fs::remove(dir_ / "bin/loginctl");
    fs::remove(dir_ / "bin/xdg-screensaver");
    if (c.loginctl != "-") StandIn("loginctl", c.loginctl);
    if (c.saver != "-") StandIn("xdg-screensaver", c.saver);
    if (c.session_id.empty()) {
      ::unsetenv("XDG_SESSION_ID");
    } else {
      ::setenv("XDG_SESSION_ID", c.session_id.c_str(), 1);
    }
    inputtest::LogLines log;
    auto err = input::SessionLocker(c.limit).Lock();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(Ran(), c.ran);
    auto lines = log.With("input: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": " + c.log), std::string::npos) << lines[0];
  }
}

// Meta+L from a client: the session locks once, both Meta keys go up on the
// device, and L never reaches it.
TEST_F(SessionLock, MetaLThroughTheHandler) {
  StandIn("loginctl", "exit 0");
  StandIn("xdg-screensaver", "exit 0");
  ::setenv("XDG_SESSION_ID", "7", 1);
  auto dev = std::make_shared<RecordingDevice>();
  auto inj = std::make_shared<input::UInputInjector>(dev, input::SessionLocker());
  ASSERT_FALSE(inj->Init(1920, 1080));
  auto dc = std::make_shared<inputtest::MemChannel>();
  auto h = datachannel::NewInputHandler("phone", dc, inj);
  for (const auto& m : {inputtest::Key(125, true), inputtest::Key(38, true), inputtest::Key(30, true),
                        inputtest::Key(30, false)}) {
    dc->Deliver(m);
  }
  dc->Close();
  static_cast<datachannel::InputHandlerImpl*>(h.get())->WaitDone();
  EXPECT_EQ(Ran(), (std::vector<std::string>{"loginctl lock-session 7 token=none"}));
  EXPECT_EQ(Events(*dev), (std::vector<Ev>{{1, 125, 1}, {0, 0, 0}, {1, 125, 0}, {0, 0, 0}, {1, 126, 0}, {0, 0, 0},
                                          {1, 30, 1}, {0, 0, 0}, {1, 30, 0}, {0, 0, 0}}));
}

}  // namespace
