// The history file of a chat session.
#include "session/session.h"

namespace session {

void Session::PersistTagged(char tag, std::string_view data) {
  (void)tag;
  (void)data;
}

void Session::AppendRawFile(std::string_view line) { (void)line; }

void Session::LoadHistoryFile() {}

}  // namespace session
