#include <cstdio>

#include "app/commands.h"
#include "status/client.h"

namespace app {

// Asks the running daemon for its status over the control socket.
int CmdStatus(const std::vector<std::string>& args) {
  auto client = status::Dial();
  if (!client) {
    std::fputs("host not running\n", stderr);
    return 1;
  }
  status::Request req;
  req.cmd = "status";
  auto resp = client->Send(req);
  client->Close();
  if (!resp || !resp->status) {
    std::fputs("failed to get status\n", stderr);
    return 1;
  }
  const status::Status& st = *resp->status;
  std::printf("version:  %s\n", st.version.c_str());
  std::printf("host:     %s\n", st.host_name.c_str());
  std::printf("state:    %s\n", st.state.c_str());
  std::printf("clients:  %lld\n", static_cast<long long>(st.clients));
  std::printf("paired:   %s\n", st.paired ? "true" : "false");
  if (!st.error.empty()) std::printf("error:    %s\n", st.error.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace app
