// A temporary HOME and data folder per test, and waiting for screens.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "session/manager.h"
#include "terminal/decode.h"
#include "terminal/encode.h"
#include "support/temp_dir.h"

namespace sessiontest {

using namespace std::chrono_literals;

class SessionTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ + "/home";
    data_ = root_ + "/data";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(data_);
    setenv("HOME", home_.c_str(), 1);
    store_ = store::New(data_);
    mgr_ = session::Manager::New(store_, {}, "/bin/sh", 80, 24, &clock_);
  }
  void TearDown() override {
    // End every session that still runs before the manager goes.
    base::SetLogSink(nullptr);
    for (auto& s : started_) {
      if (!s->Ended()) {
        s->KillPTY();
        s->WaitEnded(10s);
      }
      // The readers finish after the end still holding the session: joined
      // here, none of them is left running when the test program ends.
      EXPECT_TRUE(s->JoinReaders(10s)) << "session " << s->ID << ": its readers still run";
    }
    started_.clear();
    mgr_.reset();
    base::SetLogSink(nullptr);
  }

  session::SessionPtr Create(session::CreateOpts o = {}) {
    auto r = mgr_->Create(o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return nullptr;
    started_.push_back(*r);
    return *r;
  }

  // Waits until a full frame (through the wire format) has a row whose text
  // satisfies pred; returns that frame.
  template <typename Pred>
  std::optional<terminal::Frame> WaitScreen(const session::SessionPtr& s, Pred pred,
                                            std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto f = s->RequestSnapshot(true)) {
        auto back = terminal::DecodeFrame(terminal::EncodeFrame(*f));
        if (back.ok()) {
          for (const auto& row : back->DirtyRows) {
            if (pred(Trim(terminal::RowText(row)))) return *back;
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::optional<terminal::Frame> WaitLine(const session::SessionPtr& s, const std::string& line) {
    return WaitScreen(s, [&](const std::string& t) { return t == line; });
  }

  // Output of a command typed before the shell printed its prompt can share
  // the prompt's line.
  std::optional<terminal::Frame> WaitOutput(const session::SessionPtr& s, const std::string& text) {
    return WaitScreen(s, [&](const std::string& t) { return IsOutputLine(t, text); });
  }
  static bool IsOutputLine(const std::string& line, const std::string& text) {
    return line == text || line == "# " + text || line == "$ " + text;
  }

  void CaptureLogs() {
    base::SetLogSink([this](const std::string& l) {
      std::lock_guard<std::mutex> lock(logs_mu_);
      logs_.push_back(l);
    });
  }
  int CountLogs(const std::string& needle) {
    std::lock_guard<std::mutex> lock(logs_mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find(needle) != std::string::npos;
    return n;
  }

  static std::string Trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  base::FakeClock clock_;
  std::string root_, home_, data_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<session::Manager> mgr_;
  std::vector<session::SessionPtr> started_;
  std::mutex logs_mu_;
  std::vector<std::string> logs_;
};

}  // namespace sessiontest
