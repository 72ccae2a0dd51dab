/*
 * Builds the daemon's settings from flags whose defaults come from environment variables and a
 * home token file. The token, the pairing code and the given flag sit behind a mutex so pairing
 * callbacks on other threads can replace them. Parse first computes every default, then registers
 * the flags over them, copies the results into a Config and creates the data folder. Load runs
 * Parse on the real process environment and ends the process when Parse asks for that. PortalToken
 * prefers the data folder's token file, read at each call, over a token given by flag or variable.
 */
#include "config/config.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "config/flags.h"

namespace config {

std::string Config::AuthToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return auth_token_;
}

void Config::SetAuthToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  auth_token_ = std::move(token);
}

std::string Config::PairCode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pair_code_;
}

void Config::SetPairCode(std::string code) {
  std::lock_guard<std::mutex> lock(mu_);
  pair_code_ = std::move(code);
}

bool Config::TokenGiven() const {
  std::lock_guard<std::mutex> lock(mu_);
  return token_given_;
}

void Config::SetTokenGiven(bool given) {
  std::lock_guard<std::mutex> lock(mu_);
  token_given_ = given;
}

std::string Config::PortalToken() const {
  // If DataDir has no token file, a token that came only from the home token file as a default is
  // not returned, because TokenGiven is then false.
  std::string from_file = TokenFromDir(DataDir);
  if (!from_file.empty()) return from_file;
  return TokenGiven() ? AuthToken() : "";
}

// A mutex cannot be copied, so the new object gets a fresh one. The guarded fields are read
// through other's locked getters, one lock per field.
Config::Config(const Config& other)
    : PortalURL(other.PortalURL),
      HostName(other.HostName),
      DataDir(other.DataDir),
      ClaudeBin(other.ClaudeBin),
      DefaultShell(other.DefaultShell),
      DefaultCols(other.DefaultCols),
      DefaultRows(other.DefaultRows),
      RequireE2E(other.RequireE2E),
      auth_token_(other.AuthToken()),
      pair_code_(other.PairCode()),
      token_given_(other.TokenGiven()) {}

Config& Config::operator=(const Config& other) {
  if (this == &other) return *this;
  PortalURL = other.PortalURL;
  HostName = other.HostName;
  DataDir = other.DataDir;
  ClaudeBin = other.ClaudeBin;
  DefaultShell = other.DefaultShell;
  DefaultCols = other.DefaultCols;
  DefaultRows = other.DefaultRows;
  RequireE2E = other.RequireE2E;
  // other's guarded values are read before our own lock is taken, so the two mutexes are never
  // held at the same time.
  std::string token = other.AuthToken();
  std::string code = other.PairCode();
  bool given = other.TokenGiven();
  std::lock_guard<std::mutex> lock(mu_);
  auth_token_ = std::move(token);
  pair_code_ = std::move(code);
  token_given_ = given;
  return *this;
}

Environment Environment::Process() {
  Environment env;
  env.getenv = [](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.hostname = []() -> std::string {
    char buf[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps its last zero byte, so a name that fills the
    // whole limit still ends in a terminator.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
  };
  return env;
}

std::string TokenFromDir(const std::string& dir) {
  // Any read failure, including a missing file, gives "", just as an empty file does. A file
  // holding "abc\n" gives "abc".
  base::Result<std::string> data = base::ReadFile(base::JoinPath(dir, "token"));
  if (!data.ok()) return "";
  return std::string(base::TrimSpace(*data));
}

std::string HomeDataDir() { return base::JoinPath(base::HomeDir(), ".quorvane"); }

namespace {

// The variable's trimmed value when it is set and non-empty, else fallback.
std::string EnvOr(const Environment& env, const std::string& key, const std::string& fallback) {
  std::optional<std::string> v = env.getenv(key);
  // A variable set to "" counts as unset. A value made only of spaces is trimmed to "" and
  // returned, not replaced by the fallback.
  if (!v || v->empty()) return fallback;
  return std::string(base::TrimSpace(*v));
}

std::string Hostname(const Environment& env) {
  // An Environment with no hostname function, or a host name that cannot be read, gives "default".
  std::string name = env.hostname ? env.hostname() : "";
  return name.empty() ? "default" : name;
}

void WriteUsage(const FlagSet& flags, std::string* out) {
  *out += "Usage: quorvane-host [flags]\n       quorvane-host service install\n       quorvane-host service uninstall\n\nFlags:\n";
  *out += flags.Defaults();
  *out += "\nSetup:\n  quorvane-host -pair CODE\n  quorvane-host service install\n";
}

}  // namespace

ParseOutcome Parse(const std::vector<std::string>& args, const Environment& env) {
  std::optional<std::string> home_var = env.getenv("HOME");
  // This uses env's HOME rather than base::HomeDir, as HomeDataDir does, so a test environment
  // decides where the default data folder and home token file are.
  std::string home_data = base::JoinPath(home_var.value_or(""), ".quorvane");

  // Defaults, in the order the flags are registered.
  std::string portal = EnvOr(env, "QUORVANE_PORTAL", kDefaultPortalURL);
  std::string home_token = TokenFromDir(home_data);  // read even when the token is given
  std::string token = EnvOr(env, "QUORVANE_TOKEN", home_token);
  std::string name = EnvOr(env, "QUORVANE_NAME", Hostname(env));
  std::string data = EnvOr(env, "QUORVANE_DATA", home_data);
  std::string claude = EnvOr(env, "QUORVANE_CLAUDE_BIN", "claude");
  std::string shell = EnvOr(env, "SHELL", "/bin/bash");
  int64_t cols = 80;
  int64_t rows = 24;
  std::string pair = EnvOr(env, "QUORVANE_PAIR_CODE", "");
  // Only the exact value "1" after trimming turns it on; "true" or "yes" leave it off. The
  // -require-e2e flag can still turn it on.
  bool require_e2e = EnvOr(env, "QUORVANE_REQUIRE_E2E", "") == "1";

  // Where the token default came from, shown instead of its value.
  std::string token_source;
  std::optional<std::string> token_var = env.getenv("QUORVANE_TOKEN");
  // An empty QUORVANE_TOKEN counts as absent, as it does in EnvOr, so the default falls back to
  // the home token file. If there is no token default at all, token_source stays empty.
  bool token_from_env = token_var && !token_var->empty();
  if (!token.empty()) {
    token_source = token_from_env ? "(default: from QUORVANE_TOKEN)" : "(default: token file)";
  }

  FlagSet flags;
  flags.String(&portal, "portal", "portal signaling URL (env: QUORVANE_PORTAL)");
  flags.String(&token, "token", "auth token (env: QUORVANE_TOKEN)");
  flags.SetDefaultText("token", token_source);
  flags.String(&name, "name", "host display name (env: QUORVANE_NAME)");
  flags.String(&data, "data", "data directory (env: QUORVANE_DATA)");
  flags.String(&claude, "claude", "path to claude binary");
  flags.String(&shell, "shell", "default shell");
  flags.Int(&cols, "cols", "default terminal columns");
  flags.Int(&rows, "rows", "default terminal rows");
  flags.String(&pair, "pair", "pairing code (exchanges for token and exits)");
  flags.Bool(&require_e2e, "require-e2e", "reject non-E2E client connections");
  flags.usage = [&flags](std::string* out) { WriteUsage(flags, out); };

  ParseOutcome outcome;
  // For help and for bad flags, outcome.config stays default-constructed and output holds whatever
  // flags.Parse wrote.
  switch (flags.Parse(args, &outcome.output)) {
    case FlagSet::Status::kHelp:
      outcome.exit_code = 0;
      return outcome;
    case FlagSet::Status::kError:
      outcome.exit_code = 2;
      return outcome;
    case FlagSet::Status::kOk:
      break;
  }

  Config& c = outcome.config;
  c.PortalURL = portal;
  c.SetAuthToken(token);
  // A token counts as given when QUORVANE_TOKEN was non-empty or -token was seen. A token that
  // only came from the home token file default does not.
  c.SetTokenGiven(token_from_env || flags.Seen("token"));
  c.HostName = name;
  c.DataDir = data;
  c.ClaudeBin = claude;
  c.DefaultShell = shell;
  c.DefaultCols = cols;
  c.DefaultRows = rows;
  c.SetPairCode(pair);
  c.RequireE2E = require_e2e;
  // A folder that cannot be made shows up at the first write into it.
  (void)base::MakeDirs(c.DataDir, 0700);
  return outcome;
}

Config Load(const std::vector<std::string>& args) {
  ParseOutcome outcome = Parse(args, Environment::Process());
  // exit_code stays -1 only when the flags parsed; any other value means help or an error, and its
  // text goes to standard error before the process ends.
  if (outcome.exit_code >= 0) {
    std::fputs(outcome.output.c_str(), stderr);
    std::fflush(stderr);
    std::exit(outcome.exit_code);
  }
  // Config declares a copy constructor and no move constructor, so this return copies, taking the
  // source's lock once for each guarded field.
  return outcome.config;
}

}  // namespace config
