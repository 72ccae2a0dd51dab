// The daemon's settings: command-line flags whose defaults come from the
// environment, read once at start-up. There is no configuration file.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace config {

// The portal the host talks to when neither -portal nor QUORVANE_PORTAL says otherwise.
inline constexpr char kDefaultPortalURL[] = "wss://portal.quorvane.dev/ws/host";

struct Config {
  std::string PortalURL;
  std::string HostName;
  std::string DataDir;
  std::string ClaudeBin;
  std::string DefaultShell;
  int64_t DefaultCols = 80;
  int64_t DefaultRows = 24;
  bool RequireE2E = false;

  // The token known at start and the pairing code. Pairing callbacks replace
  // them from other threads, so they are read and written whole, under a lock.
  std::string AuthToken() const;
  void SetAuthToken(std::string token);
  std::string PairCode() const;
  void SetPairCode(std::string code);

  // The token the portal connection uses, read anew at every call: the data
  // folder's token file; when that is empty, a token given explicitly by
  // -token or QUORVANE_TOKEN (so a given token is really used, and `paired`
  // tells the truth). "" while neither exists.
  std::string PortalToken() const;
  // Whether -token or QUORVANE_TOKEN gave the token (not the home token file).
  bool TokenGiven() const;
  void SetTokenGiven(bool given);

  Config() = default;
  Config(const Config& other);
  Config& operator=(const Config& other);

 private:
  mutable std::mutex mu_;
  std::string auth_token_;
  std::string pair_code_;
  bool token_given_ = false;
};

// Where Load looks for its inputs; tests give their own.
struct Environment {
  // The variable's value, or nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string& key)> getenv;
  // The system host name ("" when it cannot be read).
  std::function<std::string()> hostname;

  static Environment Process();
};

struct ParseOutcome {
  Config config;
  // -1: go on with `config`; otherwise end the process with this code after
  // writing `output` to standard error (2 for bad flags, 0 for -h/-help).
  int exit_code = -1;
  std::string output;
};

// Computes the defaults, parses args (the arguments after the program name)
// and creates the data folder. Never ends the process.
ParseOutcome Parse(const std::vector<std::string>& args, const Environment& env);

// Parse with the process environment; bad flags end the process (exit 2),
// -h/-help print the usage and exit 0.
Config Load(const std::vector<std::string>& args);

// The content of `dir`/token without surrounding white space; "" when the file
// is missing or unreadable.
std::string TokenFromDir(const std::string& dir);

// The home folder ($HOME; "" when unset, which makes the paths below relative)
// and ~/.quorvane, where the sockets and the instance lock always live.
std::string HomeDataDir();

}  // namespace config
