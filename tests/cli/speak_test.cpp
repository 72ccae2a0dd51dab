// The speak command against a real status server with a recording speak
// function, in a temporary HOME.
#include "cli/speak.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

#include "cli/flags.h"
#include "status/server.h"
#include "support/temp_dir.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// This is the text the command writes to stderr when it exits 2; the parse-error rows expect it
// after their error line.
const std::string kUsage =
    "usage: speak [--voice <id>] <text>\n"
    "       echo <text> | speak\n"
    "\n"
    "Plays a short spoken message on every paired device. Intended\n"
    "for AI agents running inside a quorvane session.\n";

class SpeakTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  // Points HOME at the temporary directory so the command looks for the daemon under the .quorvane
  // directory made here, and clears the session name so no prefix leaks into a case.
  void SetUp() override {
    home_ = tmp_.path();
    fs::create_directories(home_ / ".quorvane");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("QUORVANE_SESSION_NAME");
  }
  void TearDown() override {
    server_.reset();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    ::unsetenv("QUORVANE_SESSION_NAME");
  }
  // A daemon's status socket whose speak function records and answers reply.
  void StartServer(base::Error reply = {}, bool no_speak = false) {
    server_ = std::make_unique<status::Server>("v0.9.12", "box", "wss://p/ws/host", true);
    if (!no_speak) {
      // Runs when a speak request arrives; it appends under mu_ because Calls() copies the same
      // vector from the test thread.
      server_->SetSpeakFunc([this, reply](const std::string& text, const std::string& voice) {
        std::lock_guard lock(mu_);
        calls_.push_back({text, voice});
        return reply;
      });
    }
    // Listen returns an empty error on success; a failure stops the test here.
    ASSERT_FALSE(server_->Listen());
  }
  struct Run {
    int code;
    std::string err;
  };
  // Runs the command in-process with input as its stdin and returns the exit code and everything
  // it wrote to stderr.
  Run Speak(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream err;
    int code = RunSpeak(args, in, err);
    return {code, err.str()};
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  fs::path home_;
  std::optional<std::string> old_home_;
  std::unique_ptr<status::Server> server_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// The rows pin the text rules: arguments join with single spaces and are not trimmed, stdin is
// trimmed and used only when no argument text remains, flags stop at the first non-flag word or at
// --, single-dash and =value forms work, and a session name is trimmed and prefixed as "build: "
// unless it is blank.
TEST_F(SpeakTest, TextAndVoiceTable) {
  StartServer();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* session;
    std::string text;
    std::string voice;
  };
  const Case cases[] = {
      {{"hello", "world"}, "", nullptr, "hello world", ""},
      {{" x "}, "", nullptr, " x ", ""},
      {{}, "  from stdin \n", nullptr, "from stdin", ""},
      {{"hello", "--voice", "x"}, "", nullptr, "hello --voice x", ""},
      {{"--", "--voice"}, "", nullptr, "--voice", ""},
      {{"--voice", "v"}, "piped", nullptr, "piped", "v"},
      {{"-voice=af_heart", "hi"}, "", nullptr, "hi", "af_heart"},
      {{"--voice", "", "hi"}, "", nullptr, "hi", ""},
      {{"hello"}, "", " build ", "build: hello", ""},
      {{"hello"}, "", "   ", "hello", ""},
  };
  for (const auto& c : cases) {
    if (c.session) ::setenv("QUORVANE_SESSION_NAME", c.session, 1);
    // Counting the calls before each case checks that every case makes exactly one speak call.
    size_t before = Calls().size();
    Run r = Speak(c.args, c.input);
    ::unsetenv("QUORVANE_SESSION_NAME");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().first, c.text);
    EXPECT_EQ(calls.back().second, c.voice);
  }
}

// Every row exits 2 with the usage, after an error line for a bad flag; -h and --help print only
// the usage even with text, and an empty argument or blank stdin counts as no text.
TEST_F(SpeakTest, UsageAndParseErrors) {
  StartServer();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {{""}, "", kUsage},
      {{}, "", kUsage},
      {{}, " \n\t ", kUsage},
      {{"-x", "hi"}, "", "flag provided but not defined: -x\n" + kUsage},
      {{"--voice"}, "", "flag needs an argument: -voice\n" + kUsage},
      {{"---voice", "hi"}, "", "bad flag syntax: ---voice\n" + kUsage},
      {{"-h"}, "", kUsage},
      {{"--help", "hi"}, "", kUsage},
  };
  ::setenv("QUORVANE_SESSION_NAME", "build", 1);
  for (const auto& c : cases) {
    Run r = Speak(c.args, c.input);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing reached the daemon, even with a session name set.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SpeakTest, DaemonAnswers) {
  // No daemon.
  Run none = Speak({"hi"});
  EXPECT_EQ(none.code, 1);
  // With no status socket the message starts with this text, and the connection error follows it.
  EXPECT_EQ(none.err.rfind("speak: quorvane-host not running? (", 0), 0u) << none.err;

  StartServer(base::Error("tts: voice missing"));
  Run failed = Speak({"hi"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "speak: tts: voice missing\n");
  // The first server goes before the second starts under the same HOME.
  server_.reset();

  StartServer({}, /*no_speak=*/true);
  Run unsupported = Speak({"hi"});
  EXPECT_EQ(unsupported.code, 1);
  // A server with no speak function set yields this message.
  EXPECT_EQ(unsupported.err, "speak: speak not supported \u2014 host has no Piper synth wired\n");
}

// A daemon that refuses without saying why: still a failure.
TEST_F(SpeakTest, RefusalWithoutTextFails) {
  // This is a hand-made daemon on the path the command dials, so the raw reply can be chosen.
  std::string path = (home_ / ".quorvane" / "status.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::string request;
  std::thread daemon([&] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    // Reads until the first newline, so exactly one request line is captured before the answer.
    while (request.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // The reply has ok false and no error text.
    std::string reply = "{\"ok\":false}\n";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  });
  Run r = Speak({"hi"});
  daemon.join();
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "speak: request failed\n");
  // An empty voice adds no voice field to the request line.
  EXPECT_EQ(request, "{\"cmd\":\"speak\",\"speakText\":\"hi\"}\n");
}

// The rows show the flag rules: - and -- both name a flag, --file=a b keeps its space, parsing
// stops at the first non-flag so a later -x stays in rest, a bool given a non-bool value is an
// error, and a lone - is an argument.
TEST(CompanionFlags, BoolsAndStrings) {
  bool yes = false;
  std::string file;
  FlagSet flags;
  flags.Bool("ask", &yes, "ask a question");
  flags.String("file", &file, "a file");
  auto p = flags.Parse({"-ask", "--file=a b", "rest", "-x"});
  ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.message;
  EXPECT_TRUE(yes);
  EXPECT_EQ(file, "a b");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-x"}));
  auto bad = flags.Parse({"-ask=maybe"});
  EXPECT_EQ(bad.outcome, FlagSet::Outcome::kError);
  EXPECT_EQ(bad.message, "invalid boolean value \"maybe\" for -ask: parse error");
  auto dash = flags.Parse({"-", "x"});
  EXPECT_EQ(dash.rest, (std::vector<std::string>{"-", "x"}));
}

}  // namespace
}  // namespace cli
