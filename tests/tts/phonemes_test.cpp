/*
 * Tests Phonemize, NormalizeIPA and CheckEspeak, first against a shell script placed where
 * espeak-ng is expected, then against the installed espeak-ng. The script records its arguments,
 * its exact standard input, its environment and its process id under a temporary folder, so each
 * test can check what was passed in and what came back. SetEspeakPaths sets state that later
 * Phonemize and CheckEspeak calls use: each fake test points it at the script it has just written,
 * and TearDown resets it with empty paths so the next test starts from the default program. The
 * fake tests cover the command line, the library path, output clean-up, error text, and how a
 * deadline or a stop request ends the program together with its children.
 */
#include "tts/phonemes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "base/strings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, and Gone and the cancelling thread treat
// empty as "not there yet" or "process gone".
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

using testsupport::ScopedEnv;

// A stand-in espeak-ng at <root>/bin/espeak-ng that records its arguments
// (one a line), its exact standard input and its environment in <root>, then
// runs `body` (which may print and exit).
class FakeEspeak : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override {
    SetEspeakPaths("", "");
  }

  // The script writes args, env and pid before running `body`, so a script that is later killed
  // has still recorded its process id. with_lib creates <root>/lib, the sibling folder that the
  // library path tests expect to see prepended.
  fs::path Install(const std::string& body, bool with_lib = true) {
    if (with_lib) fs::create_directories(root_ / "lib");
    fs::path bin = root_ / "bin" / "espeak-ng";
    std::string r = root_.string();
    WriteFile(bin, "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + r + "/args'\n"
                   "env > '" + r + "/env'\n"
                   "echo $$ > '" + r + "/pid'\n" + body + "\n");
    // owner_all includes the execute bit; without it the exec would fail the way the
    // missing-program test does.
    fs::permissions(bin, fs::perms::owner_all);
    return bin;
  }
  // A fake that reads all of its input and then prints `out` and exits with `code`.
  fs::path InstallPrinting(std::string_view out, int code = 0) {
    // The output is written to a file and printed with cat, so any bytes reach Phonemize exactly,
    // with no shell quoting.
    WriteFile(root_ / "out", out);
    return Install("cat > '" + root_.string() + "/stdin'\ncat '" + root_.string() + "/out'\nexit " +
                   std::to_string(code));
  }

  // The match includes the "=", so asking for FOO does not match a FOOBAR line; a name that is
  // missing from the recorded environment gives "<unset>".
  std::string Env(const std::string& name) {
    std::istringstream in(ReadFile(root_ / "env"));
    std::string line;
    while (std::getline(in, line)) {
      if (base::HasPrefix(line, name + "=")) return line.substr(name.size() + 1);
    }
    return "<unset>";
  }

  // True once the process is gone or a zombie no one can run any more.
  static bool Gone(pid_t pid) {
    // Polls for up to 500 × 10 ms = 5 s. In /proc/<pid>/stat the state letter comes two characters
    // after the last ')', which is searched from the end because a command name may itself contain
    // ')'. An empty read means the process no longer exists.
    for (int i = 0; i < 500; ++i) {
      std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      size_t paren = stat.rfind(')');
      if (stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z")) return true;
      std::this_thread::sleep_for(10ms);  // a SIGKILL is being delivered
    }
    return false;
  }
  pid_t ReadPid(const std::string& file) { return std::atoi(ReadFile(root_ / file).c_str()); }

  fs::path root_;
};

TEST_F(FakeEspeak, ArgumentsInputAndEnvironment) {
  fs::path bin = InstallPrinting("h\n");
  // A variable from the parent that must not reach espeak-ng; the Env check below expects it to be
  // removed from the child's environment.
  ScopedEnv token("QUORVANE_TOKEN", "secret-token");
  ScopedEnv data("ESPEAK_DATA_PATH", "/somewhere/else");
  ScopedEnv lib("LD_LIBRARY_PATH", "/usr/x");
  SetEspeakPaths(bin.string(), "/data/espeak");

  // Leading and trailing spaces, a newline and an invalid UTF-8 byte must all reach standard input
  // unchanged, as the stdin check confirms.
  const std::string text = "  Two lines\nof text, untrimmed \xff ";
  // An empty voice gives "-v en-gb" on the command line, as the args check shows.
  auto got = Phonemize(text, "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "h");
  EXPECT_EQ(ReadFile(root_ / "args"), "-q\n-x\n--ipa=3\n-v\nen-gb\n");
  EXPECT_EQ(ReadFile(root_ / "stdin"), text);
  EXPECT_EQ(Env("ESPEAK_DATA_PATH"), "/data/espeak");
  // The lib folder next to the program is placed before the inherited value, separated by ':'.
  EXPECT_EQ(Env("LD_LIBRARY_PATH"), (root_ / "lib").string() + ":/usr/x");
  EXPECT_EQ(Env("QUORVANE_TOKEN"), "<unset>");

  ASSERT_TRUE(Phonemize("x", "en-us").ok());
  EXPECT_EQ(ReadFile(root_ / "args"), "-q\n-x\n--ipa=3\n-v\nen-us\n");
}

TEST_F(FakeEspeak, LibraryPathTable) {
  // Each case: an inherited LD_LIBRARY_PATH (or none), whether <root>/lib exists, and the value
  // the child should see. An empty inherited value still gets the ':' separator.
  const struct {
    const char* inherited;  // nullptr: not set
    bool sibling_lib;
    std::string want;  // "{lib}" stands for <root>/lib
  } cases[] = {
      {"/usr/x", true, "{lib}:/usr/x"},
      {"", true, "{lib}:"},
      {nullptr, true, "{lib}"},
      {"/usr/x", false, "/usr/x"},
      {nullptr, false, "<unset>"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "lib");
    WriteFile(root_ / "out", "a");
    fs::path bin = Install("cat > /dev/null; cat '" + root_.string() + "/out'", c.sibling_lib);
    ScopedEnv lib("LD_LIBRARY_PATH", c.inherited);
    // The empty call comes first so that a library folder found in the previous case is not
    // carried into this one.
    SetEspeakPaths("", "");  // a fresh start-up: no library folder yet
    SetEspeakPaths(bin.string(), "");
    ASSERT_TRUE(Phonemize("x", "en-gb").ok());
    std::string want = c.want;
    // "{lib}" is 5 characters, so substr(5) keeps the rest, e.g. "{lib}:/usr/x" becomes
    // "<root>/lib:/usr/x".
    if (base::HasPrefix(want, "{lib}")) want = (root_ / "lib").string() + want.substr(5);
    EXPECT_EQ(Env("LD_LIBRARY_PATH"), want) << (c.inherited ? c.inherited : "(none)") << " lib " << c.sibling_lib;
    // Without a data folder the inherited value passes unchanged.
    EXPECT_EQ(Env("ESPEAK_DATA_PATH"), std::getenv("ESPEAK_DATA_PATH") ? std::getenv("ESPEAK_DATA_PATH") : "<unset>");
  }
}

TEST_F(FakeEspeak, BlankTextStartsNoProcess) {
  SetEspeakPaths(InstallPrinting("x").string(), "");
  // Empty, space-only, and tab, newline and no-break space all count as blank and give "".
  for (const char* text : {"", "   ", "\n\t\u00A0"}) {
    auto got = Phonemize(text, "en-us");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "");
  }
  // No args file means the script never ran, so no process was started for any of the three texts.
  EXPECT_FALSE(fs::exists(root_ / "args"));
}

// Rows check that newlines and runs of spaces become single spaces, that surrounding whitespace is
// dropped, and that the character table is applied to the program's output.
TEST_F(FakeEspeak, OutputTable) {
  const struct {
    const char* out;
    const char* want;
  } cases[] = {
      {"h\xc9\x99l\xcb\x88o\xca\x8a\nw\xcb\x88\xc9\x9c\xcb\x90ld\n", "h\xc9\x99l\xcb\x88o\xca\x8a w\xcb\x88\xc9\x9c\xcb\x90ld"},
      {"a   b", "a b"},
      {"a \n\n b", "a b"},
      {"r", "\u0279"},
      {"k\u0259k\u02C8o\u02D0\u0279o\u028A", "k\u02C8o\u028Ak\u0259\u0279o\u028A"},
      {"k\u0259k\u02C8\u0254\u02D0\u0279\u0259\u028A", "k\u02C8\u0259\u028Ak\u0259\u0279\u0259\u028A"},
      {"\u02B2x\u026C", "jkl"},
      // The joiner inside diphthongs goes before the table is applied.
      {"k\u0259k\u02C8o\u02D0\u0279o\u200D\u028A", "k\u02C8o\u028Ak\u0259\u0279o\u028A"},
      {"  \n", ""},
  };
  for (const auto& c : cases) {
    SetEspeakPaths(InstallPrinting(c.out).string(), "");
    auto got = Phonemize("text", "en-us");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << "output: " << c.out;
  }
}

// A single left-to-right pass: the text a row puts in is not scanned again, so each character of
// "rrx" is rewritten exactly once.
TEST(NormalizeIPA, OnePassTable) {
  // The result of a row is final: the rewritten name keeps its "ɹ" and "k".
  EXPECT_EQ(NormalizeIPA("k\u0259k\u02C8o\u02D0\u0279o\u028A"), "k\u02C8o\u028Ak\u0259\u0279o\u028A");
  EXPECT_EQ(NormalizeIPA("rrx"), "\u0279\u0279k");
  EXPECT_EQ(NormalizeIPA(""), "");
}

TEST_F(FakeEspeak, FailureAfterOutputIsAnError) {
  SetEspeakPaths(Install("cat > /dev/null; echo 'partial output'; echo 'Error: it broke' >&2; echo more >&2; exit 1")
                     .string(),
                 "");
  auto got = Phonemize("text", "en-us");
  ASSERT_FALSE(got.ok());
  // The message holds the exit status and only the first line of standard error; the partial
  // standard output is dropped.
  EXPECT_EQ(got.error().message(), "espeak-ng: exit status 1: Error: it broke");

  auto version = CheckEspeak();
  ASSERT_FALSE(version.ok());
  // CheckEspeak reports the same failure without the "espeak-ng: " prefix.
  EXPECT_EQ(version.error().message(), "exit status 1: Error: it broke");
}

TEST_F(FakeEspeak, MissingProgram) {
  SetEspeakPaths((root_ / "bin" / "no-such-espeak").string(), "");
  auto got = Phonemize("text", "en-us");
  ASSERT_FALSE(got.ok());
  // A program that cannot be started fails at exec, and both calls report it with their usual
  // prefixes.
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "espeak-ng: exec: ")) << got.error().message();
  auto version = CheckEspeak();
  ASSERT_FALSE(version.ok());
  EXPECT_TRUE(base::HasPrefix(version.error().message(), "exec: ")) << version.error().message();
}

TEST_F(FakeEspeak, CheckEspeakTrimsVersion) {
  SetEspeakPaths(Install("echo '  fake 1.0  '").string(), "");
  auto got = CheckEspeak();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Surrounding spaces of the version line are trimmed; the args check shows the only argument is
  // --version.
  EXPECT_EQ(*got, "fake 1.0");
  EXPECT_EQ(ReadFile(root_ / "args"), "--version\n");
}

// The deadline ends a sleeping program, its children with it.
TEST_F(FakeEspeak, DeadlineKillsTheGroup) {
  // The script starts sleep in the background, writes the child's pid and waits, so the 200 ms
  // deadline expires while two processes are alive.
  SetEspeakPaths(Install("sleep 60 & echo $! > '" + root_.string() + "/child'; wait").string(), "");
  auto got = Phonemize(base::Context::WithTimeout(200ms), "text", "en-us");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "espeak-ng: deadline exceeded");
  // Both the script and its background child must end, which shows the whole process group is
  // killed and not only the direct child.
  EXPECT_TRUE(Gone(ReadPid("pid")));
  EXPECT_TRUE(Gone(ReadPid("child")));
}

// A program that closes its output and keeps running is still ended.
TEST_F(FakeEspeak, DeadlineCoversAProgramThatClosedItsPipes) {
  // With every standard stream closed, end of output arrives at once while the process keeps
  // running, so only the deadline can end it.
  SetEspeakPaths(Install("exec >&- 2>&- <&-; exec sleep 60").string(), "");
  auto got = Phonemize(base::Context::WithTimeout(200ms), "text", "en-us");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "espeak-ng: deadline exceeded");
  EXPECT_TRUE(Gone(ReadPid("pid")));
}

TEST_F(FakeEspeak, CancellationFromAnotherThread) {
  SetEspeakPaths(Install("sleep 60 & echo $! > '" + root_.string() + "/child'; wait").string(), "");
  std::stop_source stop;
  std::thread canceller([&] {
    // Cancel once the program is running.
    for (int i = 0; i < 6000 && ReadFile(root_ / "child").empty(); ++i) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  // The 60 s deadline is only a guard: the cancellation must come first.
  auto got = Phonemize(base::Context::WithTimeout(60s, stop.get_token()), "text", "en-us");
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "espeak-ng: cancelled");
  EXPECT_TRUE(Gone(ReadPid("pid")));
  EXPECT_TRUE(Gone(ReadPid("child")));
}

// The installed espeak-ng itself.
class RealEspeak : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEspeakPaths("", "");
    // Fails the test at SetUp when espeak-ng cannot be found.
    ASSERT_FALSE(base::LookPath("espeak-ng").empty()) << "espeak-ng is not installed (scripts/setup installs it)";
  }
};

TEST_F(RealEspeak, HelloWorld) {
  auto got = Phonemize("Hello world", "en-us");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->empty());
  // Real output must be on one line, with no double spaces and no zero-width joiner, after the
  // same clean-up the fake tests check.
  EXPECT_EQ(got->find('\n'), std::string::npos);
  EXPECT_EQ(got->find("  "), std::string::npos);
  EXPECT_EQ(got->find("\u200D"), std::string::npos);
}

TEST_F(RealEspeak, ModelNameInBothVoices) {
  const struct {
    const char* voice;
    const char* want;
  } cases[] = {{"en-us", "k\u02C8o\u028Ak\u0259\u0279o\u028A"}, {"en-gb", "k\u02C8\u0259\u028Ak\u0259\u0279\u0259\u028A"}};
  for (const auto& c : cases) {
    auto got = Phonemize("Kokoro", c.voice);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.voice;
  }
}

TEST_F(RealEspeak, SentencesComeBackOnOneLine) {
  auto got = Phonemize("Hello world. Kokoro is here", "en-gb");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->find('\n'), std::string::npos);
  EXPECT_NE(got->find("k\u02C8\u0259\u028Ak\u0259\u0279\u0259\u028A"), std::string::npos) << *got;
}

TEST_F(RealEspeak, UnknownVoice) {
  auto got = Phonemize("Hello", "xx-nope");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "espeak-ng: ")) << got.error().message();
  EXPECT_NE(got.error().message().find("voice does not exist"), std::string::npos) << got.error().message();
}

TEST_F(RealEspeak, Version) {
  auto got = CheckEspeak();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Checks the prefix of the real version banner.
  EXPECT_TRUE(base::HasPrefix(*got, "eSpeak NG text-to-speech: 1.51")) << *got;
}

}  // namespace
}  // namespace tts
