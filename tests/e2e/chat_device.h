// Client devices of a chat in road tests: frames, and an aiortc client on
// the control and terminal channels that reads chat events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "peers/client_peer.h"

namespace roadtest {

using namespace std::chrono_literals;

inline std::string Frame(uint8_t type, uint16_t sid, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(sid >> 8));
  f.push_back(static_cast<char>(sid & 0xff));
  f.push_back(0);
  return f + payload;
}

inline uint8_t TypeOf(const std::string& m) { return m.empty() ? 0 : static_cast<uint8_t>(m[0]); }

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool IsChatEvent(const base::Json& e) {
  return e.value("label", "") == "terminal" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x08;
}

// A client device on the control and terminal channels of the daemon.
class ChatDevice {
 public:
  ChatDevice(devportal::Server& portal, const std::string& id) : c_(portal, id, "chat-host") {
    c_.Offer({.labels = {"control", "terminal"}});
    open_ = c_.WaitOpen("control") && c_.WaitOpen("terminal");
  }
  bool open() const { return open_; }
  testsupport::AiortcPeer& peer() { return c_.peer(); }
  void Control(uint8_t type, uint16_t sid, const std::string& payload) {
    peer().SendMessage("control", Frame(type, sid, payload));
  }
  void Terminal(uint8_t type, uint16_t sid, const std::string& payload) {
    peer().SendMessage("terminal", Frame(type, sid, payload));
  }
  // The next chat event as its JSON text; "" on time-out.
  std::string Next(std::chrono::milliseconds limit = 60s) {
    auto ev = peer().Wait("message", IsChatEvent, limit);
    if (!ev) return "";
    const std::string d = testsupport::AiortcPeer::Data(*ev);
    EXPECT_EQ(static_cast<uint8_t>(d[3]), 0) << "one whole frame";
    return d.substr(4);
  }
  // Chat events up to and including the first one `stop` accepts.
  std::vector<base::Json> Until(const std::function<bool(const base::Json&)>& stop,
                                std::chrono::milliseconds limit = 120s) {
    std::vector<base::Json> out;
    for (;;) {
      const std::string d = Next(limit);
      if (d.empty()) {
        ADD_FAILURE() << "no chat event within the limit after " << base::Marshal(out);
        return out;
      }
      auto ev = base::Json::parse(d);
      // Context figures come whenever the agent reports them; their own
      // tests check them.
      if (ev.value("type", "") == "ctx") continue;
      out.push_back(std::move(ev));
      if (stop(out.back())) return out;
    }
  }
  std::vector<base::Json> UntilType(const std::string& type, std::chrono::milliseconds limit = 120s) {
    return Until([type](const base::Json& j) { return j.value("type", "") == type; }, limit);
  }
  // Creates a chat (or resumes one) and returns its id and key.
  std::pair<uint16_t, std::string> Create(base::Json opts) {
    Control(0x11, 0, base::Marshal(opts));
    auto created = peer().Wait("message", [](const base::Json& e) {
      return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x12;
    }, 60s);
    if (!created) return {0, ""};
    const std::string m = testsupport::AiortcPeer::Data(*created);
    auto meta = base::Json::parse(m.substr(4));
    return {static_cast<uint16_t>((static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2])),
            meta.value("claudeUuid", "")};
  }
  // Attaches; returns the snapshot's events up to the sync marker, raw.
  std::vector<std::string> Attach(uint16_t sid, const std::string& payload = "{}") {
    Control(0x15, sid, payload);
    std::vector<std::string> out;
    while (out.empty() || out.back() != R"({"type":"chat_sync"})") {
      std::string d = Next(60s);
      if (d.empty()) {
        ADD_FAILURE() << "attach: no sync marker after " << base::Join(out, "\n");
        break;
      }
      out.push_back(d);
    }
    EXPECT_TRUE(peer().Wait("message", [](const base::Json& e) {
      return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x15;
    }, 30s));
    return out;
  }

 private:
  peertest::ClientPeer c_;
  bool open_ = false;
};

inline std::vector<std::string> Types(const std::vector<base::Json>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.value("type", ""));
  return out;
}

}  // namespace roadtest
