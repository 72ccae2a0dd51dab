// Agent terminal sessions: the command line each agent type gets (through a
// stub agent run by the real helper), its environment and the companion
// links.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"
#include "session/command.h"
#include "session/prompt.h"
#include "testutil.h"

namespace sessiontest {
namespace {

namespace fs = std::filesystem;

// Records its arguments (NUL-separated) and environment in its working
// folder, then exits; the session's bash takes over.
constexpr char kStub[] =
    "#!/bin/sh\n"
    ": > argv.tmp\n"
    "for a in \"$@\"; do printf '%s\\0' \"$a\" >> argv.tmp; done\n"
    "mv argv.tmp argv.bin\n"
    "env > env.tmp && mv env.tmp env.txt\n";

// Fixture that writes the recording stub agent into the test's root folder before each test, so
// agent binaries can be pointed at it and its record read back from the session's working folder.
class AgentCommandTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    stub_ = root_ + "/stub-agent";
    ASSERT_FALSE(base::WriteFileAtomic(stub_, kStub, 0755));
  }

  // Reads the whole file in binary mode, so the NUL separators in argv.bin survive intact.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits for the stub's record in `dir`.
  static std::optional<std::vector<std::string>> WaitArgs(const std::string& dir) {
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(dir + "/env.txt")) {
        std::string raw = Read(dir + "/argv.bin");
        std::vector<std::string> args;
        size_t start = 0, nul;
        // Each argument is followed by a NUL, so "a\0b\0" splits into {"a", "b"}, an empty
        // argument stays as "", and a stub run with no arguments yields an empty vector, as the
        // "gemini default" case expects.
        while ((nul = raw.find('\0', start)) != std::string::npos) {
          args.push_back(raw.substr(start, nul - start));
          start = nul + 1;
        }
        return args;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Returns the value after "NAME=" on the first matching line, or the sentinel "<unset>" when no
  // line starts with that name.
  static std::string EnvValue(const std::string& env, const std::string& name) {
    for (const auto& line : base::Split(env, "\n")) {
      if (base::HasPrefix(line, name + "=")) return line.substr(name.size() + 1);
    }
    return "<unset>";
  }
  // Treats a line ending in "#" or "$" as a shell prompt, which covers both root and ordinary user
  // prompts.
  static bool IsPrompt(const std::string& line) {
    return base::HasSuffix(line, "#") || base::HasSuffix(line, "$");
  }

  std::string stub_;
};

// Runs every agent type through the real manager with the stub as its binary. It checks the exact
// argument vector and that a bash remains afterwards. It also checks that the stored settings hold
// only claude sessions.
TEST_F(AgentCommandTest, EachTypeGetsItsArgumentsAndABashAfterwards) {
  const std::string instr = home_ + "/.quorvane/ai-instructions.md";
  const std::string quorvane_settings = R"({"permissions":{"ask":["Bash"]}})";
  // Pins the expected settings literal at 32 bytes, so any edit to it fails here rather than in a
  // longer argument comparison.
  ASSERT_EQ(quorvane_settings.size(), 32u);
  struct Case {
    std::string name;
    session::CreateOpts opts;
    // "K" stands for the session key, "F" for the instruction file.
    std::vector<std::string> want;
  };
  // Builds the create options for one case. Resume defaults to empty, which means a new session
  // rather than a resumed one.
  auto opts = [](std::string type, std::string model, std::string effort, std::string perm,
                 std::string resume = "") {
    session::CreateOpts o;
    o.Type = std::move(type);
    o.Model = std::move(model);
    o.Effort = std::move(effort);
    o.PermissionMode = std::move(perm);
    o.Resume = std::move(resume);
    return o;
  };
  // A model name carrying quotes and a shell command. It must reach the agent as one literal
  // argument, and no "pwned" file may appear in any folder.
  const std::string evil = "x'; touch pwned; '";
  // Claude sessions without model or effort get the catalogue's default
  // model and "medium".
  const Case cases[] = {
      {"claude new", opts("claude", "opus", "high", "quorvane"),
       {"--model", "opus", "--effort", "high", "--settings", quorvane_settings, "--session-id", "K",
        "--append-system-prompt-file", "F"}},
      {"claude resumed", opts("claude", "", "", "", "claude-key-1"),
       {"--model", "claude-fable-5[1m]", "--effort", "medium", "--resume", "K", "--append-system-prompt-file", "F"}},
      {"claude full-auto", opts("claude", "", "", "full-auto"),
       {"--model", "claude-fable-5[1m]", "--effort", "medium", "--dangerously-skip-permissions", "--session-id", "K",
        "--append-system-prompt-file", "F"}},
      {"claude auto-edit", opts("claude", "", "", "auto-edit"),
       {"--model", "claude-fable-5[1m]", "--effort", "medium", "--permission-mode", "acceptEdits", "--session-id", "K",
        "--append-system-prompt-file", "F"}},
      {"claude plan", opts("claude", "", "", "plan"),
       {"--model", "claude-fable-5[1m]", "--effort", "medium", "--permission-mode", "plan", "--session-id", "K",
        "--append-system-prompt-file", "F"}},
      {"claude bypass", opts("claude", evil, "", "bypassPermissions"),
       {"--model", evil, "--effort", "medium", "--dangerously-skip-permissions", "--session-id", "K",
        "--append-system-prompt-file", "F"}},
      {"codex new full-auto", opts("codex", "gpt-5", "high", "full-auto"),
       {"--no-alt-screen", "--model", "gpt-5", "--sandbox", "workspace-write", "--ask-for-approval", "on-request",
        "-c", "model_instructions_file=F"}},
      {"codex resumed", opts("codex", "", "", "", "codex-key-1"),
       {"resume", "--last", "--no-alt-screen", "-c", "model_instructions_file=F"}},
      {"gemini plan", opts("gemini", "gemini-2.5-pro", "", "plan"),
       {"--model", "gemini-2.5-pro", "--approval-mode", "plan"}},
      {"gemini default", opts("gemini", "", "", "default"), {}},
      {"gemini yolo", opts("gemini", "", "", "yolo"), {"--yolo"}},
      {"copilot new", opts("copilot", "gpt-5", "low", "allow-all-tools"),
       {"--model", "gpt-5", "--effort", "low", "--enable-reasoning-summaries", "--allow-all-tools",
        "--allow-all-paths", "--allow-all-urls", "--no-ask-user", "--session-id=K"}},
      {"copilot resumed", opts("copilot", "claude-sonnet-4.5", "", "yolo", "copilot-key-1"),
       {"--model", "claude-sonnet-4.5", "--yolo", "--session-id=K"}},
  };
  // All four agent types run the same stub, so the only differences between cases come from how
  // each type builds its command line.
  mgr_->SetAIBins({{"claude", stub_}, {"codex", stub_}, {"gemini", stub_}, {"copilot", stub_}});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own working folder, because the stub writes its record into its current
    // directory.
    const std::string dir = root_ + "/work" + std::to_string(n++);
    fs::create_directories(dir);
    session::CreateOpts o = c.opts;
    o.CWD = dir;
    auto s = Create(o);
    ASSERT_TRUE(s);
    const std::string key = s->GetMeta().ClaudeUUID;
    // A resumed session reuses the given resume key as its session key, so K in the expected
    // arguments is that key.
    if (!o.Resume.empty()) {
      EXPECT_EQ(key, o.Resume);
    }
    auto args = WaitArgs(dir);
    ASSERT_TRUE(args) << s->ScreenText();
    std::vector<std::string> want;
    // Swaps the placeholders for real values. For example, "--session-id=K" becomes
    // "--session-id=" plus the session key, and "model_instructions_file=F" becomes the path of
    // the instruction file.
    for (auto w : c.want) {
      if (w == "K") w = key;
      if (w == "--session-id=K") w = "--session-id=" + key;
      if (w == "F") w = instr;
      if (w == "model_instructions_file=F") w = "model_instructions_file=" + instr;
      want.push_back(w);
    }
    EXPECT_EQ(*args, want);
    // The agent is gone; an interactive bash holds the terminal: its prompt
    // is on the decoded frames and it runs what is typed.
    ASSERT_TRUE(WaitScreen(s, IsPrompt)) << s->ScreenText();
    // In an interactive bash, $0 is "bash" and $((20+22)) is 42. The echoed input still shows the
    // unexpanded text, so only the command's output can form a line that is exactly "bash-42".
    ASSERT_TRUE(s->WritePTY("echo $0-$((20+22))\r").ok());
    EXPECT_TRUE(WaitScreen(s, [](const std::string& l) { return l == "bash-42"; })) << s->ScreenText();
    EXPECT_FALSE(fs::exists(dir + "/pwned"));
  }
  EXPECT_FALSE(fs::exists(home_ + "/pwned"));
  // A relative path, so this checks the test process's own working directory.
  EXPECT_FALSE(fs::exists("pwned"));
  // Claude's settings are kept by key before its program starts.
  auto settings = store_->LoadSettings();
  bool seen_quorvane = false;
  for (const auto& [key, st] : settings) {
    if (st.PermissionMode == "quorvane" && st.Model == "opus" && st.Effort == "high") seen_quorvane = true;
  }
  EXPECT_TRUE(seen_quorvane);
  EXPECT_EQ(settings.size(), 6u);  // the six claude rows only
}

TEST_F(AgentCommandTest, TypeWithoutDetectedBinaryRunsTheDefaultShell) {
  session::Meta m;
  m.Type = "gemini";
  m.ClaudeUUID = "k";
  // An empty table and an entry with an empty path both count as no detected binary, so the
  // default shell runs with no arguments.
  for (const auto& bins : {session::AIBinTable{}, session::AIBinTable{{"gemini", ""}}}) {
    auto cmd = session::BuildCommand(m, bins, "/bin/sh");
    EXPECT_EQ(cmd.program, "/bin/sh");
    EXPECT_TRUE(cmd.args.empty());
  }
  m.Type = "shell";
  m.Shell = "/usr/bin/zsh";
  // The type "shell" is looked up in the binary table like any agent. The Meta's Shell field is
  // not what runs; the command goes through /bin/bash.
  auto cmd = session::BuildCommand(m, {{"shell", stub_}}, "/bin/sh");
  EXPECT_EQ(cmd.program, "/bin/bash");  // a "shell" entry is an agent like any other type
  m.Type = "claude";
  // The table has no claude entry, so claude falls back to the default shell even though another
  // type is present.
  cmd = session::BuildCommand(m, {{"codex", stub_}}, "/bin/sh");
  EXPECT_EQ(cmd.program, "/bin/sh");

  // Through the manager: the session is a plain shell.
  session::CreateOpts o;
  o.Type = "codex";
  auto s = Create(o);
  ASSERT_TRUE(s);
  // The typed text contains "$((1+1))", so "plain-2" appears only if a shell actually evaluated
  // the line.
  ASSERT_TRUE(s->WritePTY("echo plain-$((1+1))\n").ok());
  EXPECT_TRUE(WaitOutput(s, "plain-2")) << s->ScreenText();
}

// Wraps the text in single quotes and turns each embedded quote into '\''. For example, it's
// becomes 'it'\''s', and the empty string becomes ''.
TEST_F(AgentCommandTest, ShellQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", R"('it'\''s')"},
      {"a b*[c]\"$x`y`", "'a b*[c]\"$x`y`'"},
      {"''", R"(''\'''\''')"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(session::ShellQuote(in), want) << in;
  session::Meta m;
  m.Type = "claude";
  // A binary path containing a space must be quoted inside the bash -c script. The script ends in
  // "; exec bash", so a shell takes over when the agent exits.
  auto cmd = session::BuildCommand(m, {{"claude", "/opt/my agent/claude"}}, "/bin/sh");
  EXPECT_EQ(cmd.program, "/bin/bash");
  ASSERT_EQ(cmd.args.size(), 2u);
  EXPECT_EQ(cmd.args[0], "-c");
  EXPECT_TRUE(base::HasPrefix(cmd.args[1], "'/opt/my agent/claude' '--append-system-prompt-file' '"))
      << cmd.args[1];
  EXPECT_TRUE(base::HasSuffix(cmd.args[1], "/.quorvane/ai-instructions.md'; exec bash")) << cmd.args[1];
}

TEST_F(AgentCommandTest, EnvironmentPerType) {
  // The base TERM and COLORTERM values are deliberately different from what the session must set,
  // so the checks below prove they were replaced, not kept.
  const std::vector<std::string> base_env = {"PATH=/usr/bin:/bin", "TERM=dumb", "COLORTERM=24bit", "LANG=C"};
  const std::string q = home_ + "/.quorvane";
  struct Case {
    std::string type, key;
    std::vector<std::pair<std::string, std::string>> want;  // "<unset>" for absent
  };
  const Case cases[] = {
      {"copilot", "K1",
       {{"COPILOT_HOME", q + "/copilot-sessions/K1"},
        {"COPILOT_CUSTOM_INSTRUCTIONS_DIRS", q + "/copilot-instructions"},
        {"GEMINI_SYSTEM_MD", "<unset>"}}},
      {"copilot", "",
       {{"COPILOT_HOME", "<unset>"}, {"COPILOT_CUSTOM_INSTRUCTIONS_DIRS", q + "/copilot-instructions"}}},
      {"gemini", "K2",
       {{"GEMINI_SYSTEM_MD", q + "/ai-instructions.md"},
        {"GEMINI_CLI_SYSTEM_SETTINGS_PATH", q + "/gemini-sessions/K2/settings.json"},
        {"COPILOT_HOME", "<unset>"}}},
      {"gemini", "",
       {{"GEMINI_SYSTEM_MD", q + "/ai-instructions.md"}, {"GEMINI_CLI_SYSTEM_SETTINGS_PATH", "<unset>"}}},
      {"claude", "K3", {{"GEMINI_SYSTEM_MD", "<unset>"}, {"COPILOT_HOME", "<unset>"}, {"ZELLIJ", "<unset>"}}},
      {"codex", "K4", {{"ZELLIJ", "1"}, {"COPILOT_HOME", "<unset>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.key);
    session::Meta m;
    m.Type = c.type;
    m.ClaudeUUID = c.key;
    // Besides returning the variables, this creates per-key files under the .quorvane folder,
    // which are read back after the loop. An empty key sets no per-key variable.
    auto env = session::BuildPTYEnv(base_env, m, q + "/bin");
    std::string joined = base::Join(env, "\n");
    for (const auto& [name, value] : c.want) EXPECT_EQ(EnvValue(joined, name), value) << name;
    EXPECT_EQ(EnvValue(joined, "PATH"), q + "/bin:/usr/bin:/bin");
    EXPECT_EQ(EnvValue(joined, "TERM"), "xterm-256color");
    EXPECT_EQ(EnvValue(joined, "COLORTERM"), "truecolor");
  }
  EXPECT_EQ(Read(q + "/copilot-sessions/K1/hooks.json"), R"({
  "hooks": {}
})");
  EXPECT_EQ(Read(q + "/gemini-sessions/K2/settings.json"), "{}");
  EXPECT_TRUE(base::HasPrefix(Read(q + "/copilot-instructions/AGENTS.md"), "You are running inside a quorvane host"));
  EXPECT_EQ(Read(q + "/copilot-instructions/quorvane.instructions.md"),
            Read(q + "/copilot-instructions/AGENTS.md"));

  // A real session's environment: the link folder first in PATH.
  setenv("PATH", "/usr/bin:/bin", 1);
  mgr_->SetAIBins({{"copilot", stub_}});
  const std::string dir = root_ + "/cop";
  fs::create_directories(dir);
  session::CreateOpts o;
  o.Type = "copilot";
  o.CWD = dir;
  auto s = Create(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(WaitArgs(dir));
  const std::string env = Read(dir + "/env.txt");
  EXPECT_TRUE(base::HasPrefix(EnvValue(env, "PATH"), q + "/bin:")) << EnvValue(env, "PATH");
  EXPECT_EQ(EnvValue(env, "COPILOT_HOME"), q + "/copilot-sessions/" + s->GetMeta().ClaudeUUID);
  EXPECT_EQ(EnvValue(env, "QUORVANE_SESSION_ID"), s->GetMeta().ClaudeUUID);
}

TEST_F(AgentCommandTest, CompanionLinksAreRepairedAndCorrectOnesLeftAlone) {
  const std::string dir = home_ + "/.quorvane/bin";
  // Every companion link must point at the canonical path of the running test executable.
  const std::string self = fs::canonical("/proc/self/exe").string();
  fs::create_directories(dir);
  // Sets up three starting states: a link to the wrong target, a plain file in a link's place, and
  // a link that is already correct.
  fs::create_symlink("/nowhere/else", dir + "/qsh");         // wrong link
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/qcp", "plain", 0644));  // a plain file
  fs::create_symlink(self, dir + "/stash");                  // already right
  struct stat before {};
  ASSERT_EQ(::lstat((dir + "/stash").c_str(), &before), 0);

  EXPECT_EQ(session::EnsureToolSymlinks(), dir);
  for (const char* name : {"qsh", "qcp", "stash"}) {
    EXPECT_TRUE(fs::is_symlink(dir + "/" + name)) << name;
    EXPECT_EQ(fs::read_symlink(dir + "/" + name).string(), self) << name;
  }
  struct stat after {};
  ASSERT_EQ(::lstat((dir + "/stash").c_str(), &after), 0);
  // An unchanged inode shows that the correct link was left in place, not removed and recreated.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // With HOME unset the link folder cannot be located, so an empty path is returned. HOME is
  // restored afterwards for teardown and later tests.
  unsetenv("HOME");
  EXPECT_EQ(session::EnsureToolSymlinks(), "");
  setenv("HOME", home_.c_str(), 1);
}

TEST(TrustAnswer, MovesTheMarkToYes) {
  const std::string claude_screen =
      " Do you trust the files in this folder?\n"
      "\n"
      " \u276f 1. No, exit\n"
      "   2. Yes, I trust this folder\n"
      "\n"
      " Enter to confirm \u00b7 Esc to cancel\n";
  const std::pair<std::string, std::string> cases[] = {
      {claude_screen, "\x1b[B\r"},
      {" \u276f 1. Yes, I trust this folder\n   2. No, exit\n", "\r"},
      {"   1. Yes, I trust this folder\n   2. Maybe\n \u276f 3. No, exit\n", "\x1b[A\x1b[A\r"},
      {"Do you trust this folder? (y/n)\n", "\r"},
  };
  for (const auto& [screen, want] : cases) EXPECT_EQ(session::TrustAnswer(screen), want) << screen;
}

}  // namespace
}  // namespace sessiontest
