// One client device attached to a session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace session {

struct Client {
  std::string ID;     // unique per client device
  uint16_t Cols = 0;  // 0 until the client first reports a size
  uint16_t Rows = 0;
  bool Backgrounded = false;
  // Delivers one payload to this client (output of a terminal session, chat
  // events of a chat session). Called with the session lock held.
  std::function<void(std::string_view)> Send;
};

}  // namespace session
