/*
 * These tests exercise config::Parse, which turns a flag list and an injected Environment (a
 * getenv function and a hostname function) into a Config, an exit code and output text. An exit
 * code of -1 means carry on with empty output, 0 follows a help flag, and 2 follows a bad flag,
 * with the error line and usage printed. The tests cover defaults, precedence of flags over
 * variables, flag syntax, creation of the data folder, and the token rules. These rules split
 * AuthToken, taken from the home folder's token file, from PortalToken, taken from the data
 * folder's file and read on each call. Each test gives Parse a fresh TempDir as HOME, so the data
 * folder is created there.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "base/files.h"
#include "support/temp_dir.h"

namespace config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testsupport::TempDir;

// getenv returns nullopt for any key not in the map. The map and the host are captured by value,
// so the Environment stays valid after the caller's map is gone. The host, "desk" by default, is
// what HostName falls back to.
Environment FakeEnv(std::map<std::string, std::string> vars, std::string host = "desk") {
  Environment env;
  env.getenv = [vars](const std::string& key) -> std::optional<std::string> {
    auto it = vars.find(key);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.hostname = [host] { return host; };
  return env;
}

// Both calls report failure through a value that tests true, hence ASSERT_FALSE. An ASSERT inside
// this void helper returns only from the helper, so the calling test keeps running after a failed
// write.
void WriteFile(const std::string& path, const std::string& data) {
  ASSERT_FALSE(base::MakeDirs(base::DirName(path)));
  ASSERT_FALSE(base::WriteFileAtomic(path, data, 0600));
}

TEST(ConfigTest, DefaultsWithoutFlagsOrEnvironment) {
  TempDir home;
  ParseOutcome out = Parse({}, FakeEnv({{"HOME", home.path()}}));
  // An exit code of -1 means Parse did not stop the program, and its output holds any message.
  ASSERT_EQ(out.exit_code, -1) << out.output;
  const Config& c = out.config;
  EXPECT_EQ(c.PortalURL, kDefaultPortalURL);
  EXPECT_EQ(c.AuthToken(), "");
  EXPECT_EQ(c.HostName, "desk");
  EXPECT_EQ(c.DataDir, home.path() + "/.quorvane");
  EXPECT_EQ(c.ClaudeBin, "claude");
  EXPECT_EQ(c.DefaultShell, "/bin/bash");
  EXPECT_EQ(c.DefaultCols, 80);
  EXPECT_EQ(c.DefaultRows, 24);
  EXPECT_EQ(c.PairCode(), "");
  EXPECT_FALSE(c.RequireE2E);
  struct stat st {};
  // Parse itself must have created the data folder.
  ASSERT_EQ(::stat(c.DataDir.c_str(), &st), 0) << "data folder not created";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The expected mode is 0700 less the process umask. The lambda reads the umask by setting it to
  // 0 and at once restoring the old value.
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());  // private
}

// One row: environment and arguments, and what the record must hold.
struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  // check runs against the parsed Config for its row.
  std::function<void(const Config&)> check;
};

TEST(ConfigTest, EnvironmentAndFlagTable) {
  // Values from the environment are trimmed, and an all-white-space value becomes empty. An empty
  // variable counts as unset and falls back to the host or default shell. QUORVANE_REQUIRE_E2E is
  // true only for "1" after trimming. A bool flag takes "=false" but never the next word, so
  // "false" becomes the first non-flag word and ends parsing before -cols.
  const std::vector<Case> cases = {
      {"env sets portal", {{"QUORVANE_PORTAL", "wss://env/ws/host"}}, {},
       [](const Config& c) { EXPECT_EQ(c.PortalURL, "wss://env/ws/host"); }},
      {"flag beats env", {{"QUORVANE_PORTAL", "wss://env/ws/host"}}, {"-portal", "wss://flag/ws/host"},
       [](const Config& c) { EXPECT_EQ(c.PortalURL, "wss://flag/ws/host"); }},
      {"env value trimmed", {{"QUORVANE_NAME", "  box \n"}}, {},
       [](const Config& c) { EXPECT_EQ(c.HostName, "box"); }},
      {"white-space name is empty, not the host name", {{"QUORVANE_NAME", "   "}}, {},
       [](const Config& c) { EXPECT_EQ(c.HostName, ""); }},
      {"empty variable counts as unset", {{"QUORVANE_NAME", ""}, {"SHELL", ""}}, {},
       [](const Config& c) {
         EXPECT_EQ(c.HostName, "desk");
         EXPECT_EQ(c.DefaultShell, "/bin/bash");
       }},
      {"shell, claude, pair from env",
       {{"SHELL", "/bin/zsh"}, {"QUORVANE_CLAUDE_BIN", "/opt/claude"}, {"QUORVANE_PAIR_CODE", "ABC123"}}, {},
       [](const Config& c) {
         EXPECT_EQ(c.DefaultShell, "/bin/zsh");
         EXPECT_EQ(c.ClaudeBin, "/opt/claude");
         EXPECT_EQ(c.PairCode(), "ABC123");
       }},
      {"require-e2e 1 with spaces", {{"QUORVANE_REQUIRE_E2E", " 1 "}}, {},
       [](const Config& c) { EXPECT_TRUE(c.RequireE2E); }},
      {"require-e2e true is not 1", {{"QUORVANE_REQUIRE_E2E", "true"}}, {},
       [](const Config& c) { EXPECT_FALSE(c.RequireE2E); }},
      {"require-e2e yes is not 1", {{"QUORVANE_REQUIRE_E2E", "yes"}}, {},
       [](const Config& c) { EXPECT_FALSE(c.RequireE2E); }},
      {"flag false beats env 1", {{"QUORVANE_REQUIRE_E2E", "1"}}, {"-require-e2e=false"},
       [](const Config& c) { EXPECT_FALSE(c.RequireE2E); }},
      {"bool flag by name alone", {}, {"--require-e2e"}, [](const Config& c) { EXPECT_TRUE(c.RequireE2E); }},
      {"bool flag never takes the next word", {}, {"-require-e2e", "false", "-cols", "100"},
       [](const Config& c) {
         EXPECT_TRUE(c.RequireE2E);
         EXPECT_EQ(c.DefaultCols, 80);
       }},
      {"hex columns", {}, {"-cols", "0x10"}, [](const Config& c) { EXPECT_EQ(c.DefaultCols, 16); }},
      {"octal, binary, sign", {}, {"-cols=010", "--rows", "-0b11"},
       [](const Config& c) {
         EXPECT_EQ(c.DefaultCols, 8);
         EXPECT_EQ(c.DefaultRows, -3);
       }},
      {"last value wins", {}, {"-name", "a", "-name", "b"}, [](const Config& c) { EXPECT_EQ(c.HostName, "b"); }},
      {"parsing stops at a word", {}, {"-name", "x", "word", "-cols", "100"},
       [](const Config& c) {
         EXPECT_EQ(c.HostName, "x");
         EXPECT_EQ(c.DefaultCols, 80);
       }},
      {"parsing stops after --", {}, {"-rows", "30", "--", "-cols", "100"},
       [](const Config& c) {
         EXPECT_EQ(c.DefaultRows, 30);
         EXPECT_EQ(c.DefaultCols, 80);
       }},
      {"parsing stops at a lone dash", {}, {"-", "-cols", "100"},
       [](const Config& c) { EXPECT_EQ(c.DefaultCols, 80); }},
      {"token flag", {}, {"-token=t0k"}, [](const Config& c) { EXPECT_EQ(c.AuthToken(), "t0k"); }},
      {"token env", {{"QUORVANE_TOKEN", "envtok"}}, {}, [](const Config& c) { EXPECT_EQ(c.AuthToken(), "envtok"); }},
  };
  // Each case gets its own HOME, added over the row's environment, so no data folder or token file
  // leaks between rows.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir home;
    std::map<std::string, std::string> env = tc.env;
    env["HOME"] = home.path();
    ParseOutcome out = Parse(tc.args, FakeEnv(env));
    ASSERT_EQ(out.exit_code, -1) << out.output;
    EXPECT_EQ(out.output, "");
    tc.check(out.config);
  }
}

// An empty system host name gives HostName "default" rather than the empty string.
TEST(ConfigTest, EmptySystemHostNameIsDefault) {
  TempDir home;
  ParseOutcome out = Parse({}, FakeEnv({{"HOME", home.path()}}, ""));
  EXPECT_EQ(out.config.HostName, "default");
}

// TokenFromDir reads <dir>/token and trims white space at both ends but keeps inner spaces, as
// with "tok en". A missing file or an all-white-space file gives "".
TEST(ConfigTest, TokenFromDirTrimsAndToleratesMissingFile) {
  TempDir dir;
  EXPECT_EQ(TokenFromDir(dir.path()), "");
  WriteFile(dir.path() + "/token", "abc\n");
  EXPECT_EQ(TokenFromDir(dir.path()), "abc");
  WriteFile(dir.path() + "/token", " \t\r\n ");
  EXPECT_EQ(TokenFromDir(dir.path()), "");
  WriteFile(dir.path() + "/token", "\n  tok en \t\n");
  EXPECT_EQ(TokenFromDir(dir.path()), "tok en");
}

// AuthToken falls back to HOME/.quorvane/token even when -data or QUORVANE_DATA moves DataDir
// elsewhere.
TEST(ConfigTest, TokenDefaultIsAlwaysTheHomeFoldersFile) {
  TempDir home;
  TempDir other;
  WriteFile(home.path() + "/.quorvane/token", "hometok\n");
  ParseOutcome out = Parse({"-data", other.path()}, FakeEnv({{"HOME", home.path()}}));
  ASSERT_EQ(out.exit_code, -1);
  EXPECT_EQ(out.config.DataDir, other.path());
  EXPECT_EQ(out.config.AuthToken(), "hometok");
  // QUORVANE_DATA does not move the token default either.
  out = Parse({}, FakeEnv({{"HOME", home.path()}, {"QUORVANE_DATA", other.path()}}));
  EXPECT_EQ(out.config.DataDir, other.path());
  EXPECT_EQ(out.config.AuthToken(), "hometok");
}

// The portal uses the data folder's token file; a token given by flag or
// environment is used only while that file is empty.
TEST(ConfigTest, PortalTokenPrefersTheDataFolderFile) {
  TempDir home;
  TempDir data;
  WriteFile(home.path() + "/.quorvane/token", "hometok\n");
  // Home token only, another data folder: nothing given, nothing to use yet.
  ParseOutcome out = Parse({"-data", data.path()}, FakeEnv({{"HOME", home.path()}}));
  // The home file supplies AuthToken but does not count as given, so PortalToken stays empty until
  // the data folder has a token file.
  EXPECT_EQ(out.config.AuthToken(), "hometok");
  EXPECT_FALSE(out.config.TokenGiven());
  EXPECT_EQ(out.config.PortalToken(), "");
  // PortalToken reads the data folder's file on each call: writing it after Parse changes the very
  // next result.
  WriteFile(data.path() + "/token", "datatok\n");
  EXPECT_EQ(out.config.PortalToken(), "datatok");

  TempDir data2;
  // A flag token is given and used until the data folder's file appears, after which the file
  // wins.
  out = Parse({"-data", data2.path(), "-token", "flagtok"}, FakeEnv({{"HOME", home.path()}}));
  EXPECT_TRUE(out.config.TokenGiven());
  EXPECT_EQ(out.config.PortalToken(), "flagtok");
  WriteFile(data2.path() + "/token", "paired\n");
  EXPECT_EQ(out.config.PortalToken(), "paired");

  TempDir data3;
  out = Parse({"-data", data3.path()}, FakeEnv({{"HOME", home.path()}, {"QUORVANE_TOKEN", "envtok"}}));
  EXPECT_TRUE(out.config.TokenGiven());
  EXPECT_EQ(out.config.PortalToken(), "envtok");
  // A copied Config keeps the given-token state.
  Config copy = out.config;
  EXPECT_TRUE(copy.TokenGiven());
}

// With HOME unset or empty, DataDir is the relative ".quorvane" and is created in the current
// folder. Both parses and the FileExists check run while the temp folder is current, and the
// expectations run only after the old folder is restored.
TEST(ConfigTest, HomeUnsetMakesRelativeDataFolder) {
  TempDir cwd;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  ParseOutcome out = Parse({}, FakeEnv({}));
  // An empty HOME must behave like an unset one.
  ParseOutcome empty_home = Parse({}, FakeEnv({{"HOME", ""}}));
  bool made = base::FileExists(cwd.path() + "/.quorvane");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(out.config.DataDir, ".quorvane");
  EXPECT_EQ(empty_home.config.DataDir, ".quorvane");
  EXPECT_TRUE(made);
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string first_line;
  int exit_code;
};

// The first line of output is the error and the usage block follows. "--nope=1" is reported as
// "-nope", with one dash and no value. A failed parse must not have written sessions.json into the
// new data folder.
TEST(ConfigTest, BadFlagsReportAndExit2) {
  const std::vector<ErrorCase> cases = {
      {{"-x"}, "flag provided but not defined: -x", 2},
      {{"--nope=1"}, "flag provided but not defined: -nope", 2},
      {{"-cols"}, "flag needs an argument: -cols", 2},
      {{"-cols", "abc"}, "invalid value \"abc\" for flag -cols: parse error", 2},
      {{"-rows=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -rows: value out of range", 2},
      {{"-require-e2e=yes"}, "invalid boolean value \"yes\" for -require-e2e: parse error", 2},
      {{"---x"}, "bad flag syntax: ---x", 2},
      {{"-=x"}, "bad flag syntax: -=x", 2},
  };
  for (const ErrorCase& tc : cases) {
    SCOPED_TRACE(tc.first_line);
    TempDir home;
    ParseOutcome out = Parse(tc.args, FakeEnv({{"HOME", home.path()}}));
    EXPECT_EQ(out.exit_code, tc.exit_code);
    EXPECT_EQ(out.output.substr(0, out.output.find('\n')), tc.first_line);
    EXPECT_THAT(out.output, HasSubstr("\nUsage: quorvane-host [flags]\n"));
    EXPECT_FALSE(base::FileExists(home.path() + "/.quorvane/sessions.json"));
  }
}

// A help flag exits 0 with usage at the very start of the output, even after a valid "-cols 5".
TEST(ConfigTest, HelpFlagsPrintUsageAndExit0) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(arg);
    TempDir home;
    ParseOutcome out = Parse({"-cols", "5", arg}, FakeEnv({{"HOME", home.path()}}));
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.output.rfind("Usage: quorvane-host [flags]\n", 0), 0u);
  }
}

// Flags are listed in name order, bool flags without a type word. String defaults are quoted with
// inner quotes escaped, as in the QUORVANE_NAME value here. The data default follows HOME, and
// -pair, -require-e2e and -token show no default when nothing supplies them.
TEST(ConfigTest, UsageTextListsFlagsWithDefaults) {
  TempDir home;
  ParseOutcome out = Parse({"-h"}, FakeEnv({{"HOME", home.path()}, {"QUORVANE_NAME", "my \"box\""}}));
  const std::string expected =
      "Usage: quorvane-host [flags]\n"
      "       quorvane-host service install\n"
      "       quorvane-host service uninstall\n"
      "\n"
      "Flags:\n"
      "  -claude string\n"
      "    \tpath to claude binary (default \"claude\")\n"
      "  -cols int\n"
      "    \tdefault terminal columns (default 80)\n"
      "  -data string\n"
      "    \tdata directory (env: QUORVANE_DATA) (default \"" + home.path() + "/.quorvane\")\n"
      "  -name string\n"
      "    \thost display name (env: QUORVANE_NAME) (default \"my \\\"box\\\"\")\n"
      "  -pair string\n"
      "    \tpairing code (exchanges for token and exits)\n"
      "  -portal string\n"
      "    \tportal signaling URL (env: QUORVANE_PORTAL) (default \"" + std::string(kDefaultPortalURL) + "\")\n"
      "  -require-e2e\n"
      "    \treject non-E2E client connections\n"
      "  -rows int\n"
      "    \tdefault terminal rows (default 24)\n"
      "  -shell string\n"
      "    \tdefault shell (default \"/bin/bash\")\n"
      "  -token string\n"
      "    \tauth token (env: QUORVANE_TOKEN)\n"
      "\n"
      "Setup:\n"
      "  quorvane-host -pair CODE\n"
      "  quorvane-host service install\n";
  EXPECT_EQ(out.output, expected);
}

// A token from the file or the environment is never printed. The usage only hints at its source:
// "(default: token file)", "(default: from QUORVANE_TOKEN)", or nothing when the token is empty.
TEST(ConfigTest, TokenNeverShownInUsage) {
  TempDir home;
  WriteFile(home.path() + "/.quorvane/token", "file-secret-123\n");
  ParseOutcome out = Parse({"-bogus"}, FakeEnv({{"HOME", home.path()}}));
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_THAT(out.output, Not(HasSubstr("file-secret-123")));
  EXPECT_THAT(out.output, HasSubstr("auth token (env: QUORVANE_TOKEN) (default: token file)\n"));

  out = Parse({"-h"}, FakeEnv({{"HOME", home.path()}, {"QUORVANE_TOKEN", "env-secret-456"}}));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_THAT(out.output, Not(HasSubstr("env-secret-456")));
  EXPECT_THAT(out.output, Not(HasSubstr("file-secret-123")));
  EXPECT_THAT(out.output, HasSubstr("(default: from QUORVANE_TOKEN)"));

  // A variable of white space gives the empty token: nothing to hint at.
  TempDir bare;
  out = Parse({"-h"}, FakeEnv({{"HOME", bare.path()}, {"QUORVANE_TOKEN", "  "}}));
  EXPECT_THAT(out.output, HasSubstr("auth token (env: QUORVANE_TOKEN)\n"));
  EXPECT_EQ(out.config.AuthToken(), "");
}

// Both copy construction and assignment must carry the token and the pair code set through their
// setters, alongside plain fields such as HostName.
TEST(ConfigTest, CopiesCarryTokenAndPairCode) {
  Config a;
  a.SetAuthToken("t");
  a.SetPairCode("p");
  a.HostName = "h";
  Config b = a;
  EXPECT_EQ(b.AuthToken(), "t");
  EXPECT_EQ(b.PairCode(), "p");
  Config c;
  c = b;
  EXPECT_EQ(c.HostName, "h");
  EXPECT_EQ(c.AuthToken(), "t");
}

}  // namespace
}  // namespace config
