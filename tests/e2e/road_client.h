// What the end-to-end tests send and look for as a client: channel frames,
// matchers for arriving messages, and a command typed into a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "support/aiortc_peer.h"
#include "terminal/decode.h"

namespace roadtest {

inline std::string Frame(uint8_t type, uint16_t sid, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(sid >> 8));
  f.push_back(static_cast<char>(sid & 0xff));
  f.push_back(0);
  return f + payload;
}

inline uint8_t TypeOf(const std::string& m) { return m.empty() ? 0 : static_cast<uint8_t>(m[0]); }

inline auto On(const std::string& label, uint8_t type) {
  return [label, type](const base::Json& e) {
    return e.value("label", "") == label && TypeOf(testsupport::AiortcPeer::Data(e)) == type;
  };
}

inline uint16_t SessionOf(const std::string& m) {
  return static_cast<uint16_t>((static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2]));
}

// Whether a screen row holds the output line of a typed command. Keys typed
// before the shell's first prompt are echoed by the terminal at once and the
// prompt is printed after them, so the output shares its row with that
// prompt ("$ road-a"); the row with the typed command itself never counts.
inline bool IsOutputRow(const std::string& row, const std::string& command, const std::string& line) {
  if (row == line) return true;
  const std::string tail = " " + line;
  return row.size() > tail.size() && row.compare(row.size() - tail.size(), tail.size(), tail) == 0 &&
         row.find(command) == std::string::npos;
}

// Types `command` into session `sid` and waits until a screen update shows
// `line` as its output row (see IsOutputRow).
inline bool ScreenShows(testsupport::AiortcPeer& peer, uint16_t sid, const std::string& command, const std::string& line) {
  peer.SendMessage("terminal", Frame(0x02, sid, command + "\r"));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto up = peer.Wait("message", On("terminal", 0x05), std::chrono::seconds(5));
    if (!up) continue;
    auto frame = terminal::DecodeFrame(testsupport::AiortcPeer::Data(*up).substr(4));
    if (!frame.ok()) return false;
    for (const auto& row : frame->DirtyRows) {
      std::string text = terminal::RowText(row);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      if (IsOutputRow(text, command, line)) return true;
    }
  }
  return false;
}

}  // namespace roadtest
