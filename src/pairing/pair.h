// Pairing this host with the portal: the flows of the `pair` command (claim a
// code, make a new code, GitHub sign-in), `pair-start-once`, and the pieces
// the local pairing page shares with them (codes, secrets, portal requests,
// the token file).
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "e2e/keys.h"

namespace pairing {

// What the flows read of the daemon's configuration.
struct PairConfig {
  std::string PortalURL;
  std::string HostName;
  std::string DataDir;
  std::string PairCode;
};

// Collaborators that tests replace.
struct PairEnv {
  base::Clock* clock = &base::Clock::Real();
  std::ostream* out = nullptr;                            // standard output when null
  std::function<void(const std::string&)> open_browser;  // OpenBrowser when empty
  std::chrono::milliseconds poll_interval{2000};
  std::chrono::milliseconds new_code_deadline{10 * 60 * 1000};
  std::chrono::milliseconds github_deadline{5 * 60 * 1000};
};

// "wss://h/ws/host" -> "https://h"; "ws://" -> "http://"; cut before "/ws/".
std::string PortalHTTPBase(std::string_view portal_url);

base::Error DoPair(const PairConfig& cfg, const PairEnv& env = {});
base::Error DoPairLegacy(const PairConfig& cfg, const std::string& base, const PairEnv& env = {});
base::Error DoPairNew(const PairConfig& cfg, const std::string& base, const PairEnv& env = {});
base::Error DoPairGitHub(const PairConfig& cfg, const std::string& base, const PairEnv& env = {});
// Starts xdg-open (or open, or rundll32) on url without waiting; errors are
// not reported: the caller logs the URL as the fallback.
base::Error OpenBrowser(const std::string& url);
// `pair-start-once`: asks the running daemon's pairing page for a new code
// and prints it. data_dir "" means QUORVANE_DATA or ~/.quorvane.
base::Error RunPairStartOnce(std::ostream& out, const std::string& data_dir = "");

// Shared with the local pairing page.
// 10 upper-case hex digits from 5 random bytes.
base::Result<std::string> MakePairCode();
// 32 lower-case hex digits from 16 random bytes.
base::Result<std::string> MakePollSecret();
// Writes <data_dir>/token: exactly the text, mode 0600, through a temporary
// file and a rename. The folder is made first (mode 0755).
base::Error SaveToken(const std::string& data_dir, const std::string& token);
std::string TokenPath(const std::string& data_dir);
// POST <base>/api/pair/init; pubkey is left out when empty. Returns the HTTP
// status; a transport failure is an error.
base::Result<long> RegisterCode(const std::string& base, const std::string& code, const std::string& name,
                                const std::string& poll_secret, const std::string& pubkey,
                                std::chrono::milliseconds timeout);
struct PollReply {
  bool claimed = false;
  std::string token;
  std::string portal_url;
  std::string encrypted_client_key;  // raw JSON text, "" when absent
};
// GET <base>/api/pair/init/poll?code=..&secret=..; the status is not examined.
// A transport failure or a body that is not JSON is an error.
base::Result<PollReply> PollCode(const std::string& base, const std::string& code, const std::string& secret,
                                 std::chrono::milliseconds timeout);

}  // namespace pairing
