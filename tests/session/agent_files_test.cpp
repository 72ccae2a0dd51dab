// Files agents are launched with: instruction texts, Copilot and Gemini
// homes, the tool hook (installed and run for real under bash and jq), and
// the login-shell environment of chat agents.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "session/command.h"
#include "session/homes.h"
#include "session/hooks.h"
#include "session/instructions.h"
#include "session/shellenv.h"
#include "testutil.h"

namespace sessiontest {
namespace {

namespace fs = std::filesystem;

// Reads a whole file as raw bytes. A missing or unreadable file inserts nothing, so the result is
// an empty string rather than an error.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using AgentFilesTest = SessionTest;

// The plain instruction file lives under home_, holds exactly AIToolInstructions(), and is mode
// 0644. The voice variant is that same text followed by a voice section, and
// ChatInstructionsFile(false) hands back the plain file's own path.
TEST_F(AgentFilesTest, InstructionFiles) {
  const std::string path = session::EnsureAIInstructionsFile();
  ASSERT_EQ(path, home_ + "/.quorvane/ai-instructions.md");
  const std::string text = Read(path);
  EXPECT_EQ(text, session::AIToolInstructions());
  EXPECT_TRUE(base::HasPrefix(
      text, "You are running inside a quorvane host \u2014 a distributed swarm of machines connected via WebRTC "
            "P2P.\n"));
  EXPECT_NE(text.find("`[stash:<hash>:<filename>]`"), std::string::npos);
  EXPECT_NE(text.find("`[stash:f1d11b3401fa:IMG_3867.jpeg]`"), std::string::npos);
  EXPECT_NE(text.find("`" + home_ + "/.quorvane/stash/files/<hash>/<filename>`"), std::string::npos);
  // The text must not end in a newline, because the voice file is expected to be the text followed
  // directly by "\n\n## Voice mode".
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string voice = session::ChatInstructionsFile(true);
  EXPECT_EQ(voice, home_ + "/.quorvane/ai-instructions-voice.md");
  const std::string voice_text = Read(voice);
  EXPECT_TRUE(base::HasPrefix(voice_text, text + "\n\n## Voice mode (Speak + Call)\n"));
  EXPECT_TRUE(base::HasSuffix(voice_text, "Never read paths, hex hashes, base64 or JSON verbatim. Summarise."));
  EXPECT_EQ(session::ChatInstructionsFile(false), path);
}

// A read-only ~/.quorvane (a read-only bind mount, which holds for root too,
// made in a mount namespace of a child process).
TEST_F(AgentFilesTest, ReadOnlyFolderGivesNoInstructionArgument) {
  // The read-only work happens in a forked child, so its mount namespace never reaches the test
  // process. A pipe carries back one status line, then the instruction path and the command
  // argument.
  const std::string dir = home_ + "/.quorvane";
  fs::create_directories(dir);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    bool ro = false;
    // Mode bits stop a non-root user, so chmod 0555 is enough. Root ignores them, so for root the
    // folder is bind-mounted onto itself and remounted read-only. Root first makes "/" recursively
    // private, so the new mounts do not spread back to the parent's namespace.
    if (::geteuid() != 0) {
      ro = ::chmod(dir.c_str(), 0555) == 0;
    } else if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
      ro = true;
    }
    // The first line, "ok" or "no-ro", lets the parent tell a setup it cannot do (skip) from a
    // wrong result (failure).
    std::string out = ro ? "ok\n" : "no-ro\n";
    if (ro) {
      // In a read-only folder the call is expected to return an empty string, which shows up as
      // the empty second line of the expected report.
      out += session::EnsureAIInstructionsFile() + "\n";
      session::Meta m;
      m.Type = "claude";
      m.ClaudeUUID = "k";
      // Element 1 of the built argument list is the shell command text. With the file missing it
      // must carry no instruction argument.
      out += session::BuildCommand(m, {{"claude", "/x/claude"}}, "/bin/sh").args.at(1) + "\n";
    }
    (void)!::write(report[1], out.data(), out.size());
    // _exit leaves the child without running atexit handlers or flushing stdio buffers shared with
    // the parent.
    _exit(0);
  }
  ::close(report[1]);
  // The read loop ends at EOF. EOF only comes once the child exits, because the parent already
  // closed its own write end.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  ::chmod(dir.c_str(), 0755);
  // When neither chmod nor the mount sequence works, the case cannot be checked here, so the test
  // is skipped.
  if (base::HasPrefix(out, "no-ro")) GTEST_SKIP() << "cannot make a read-only folder here";
  // The whole report must match exactly. It is "ok", an empty path, then the claude command with
  // only the session id and the trailing "exec bash".
  EXPECT_EQ(out, "ok\n\n'/x/claude' '--session-id' 'k'; exec bash\n");
}

// Fifty threads rewrite the instruction file while one reader reads it in a loop. Any read that
// differs from the full text counts as bad, so a truncated or half-written file would fail the
// test. The first call makes sure the file exists before the reader starts.
TEST_F(AgentFilesTest, ReaderNeverSeesAPartialInstructionFile) {
  const std::string path = session::EnsureAIInstructionsFile();
  const std::string want = session::AIToolInstructions();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = Read(path);
      ++reads;
      if (got != want) ++bad;
    }
  });
  std::vector<std::thread> writers;
  // All writers write the same content, so any difference a reader sees comes from how the file is
  // replaced, not from what is written.
  for (int i = 0; i < 50; ++i) writers.emplace_back([] { session::EnsureAIInstructionsFile(); });
  for (auto& t : writers) t.join();
  while (reads < 100) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// An empty key yields an empty path from all three Copilot/Gemini helpers. Before the hook script
// exists, both Copilot hook files hold an empty "hooks" object. After InstallHookScript, ensuring
// the same key again rewrites both files to point at the script.
TEST_F(AgentFilesTest, CopilotHookFilesWithAndWithoutTheScript) {
  const std::string home = session::EnsureCopilotHome("key-1");
  ASSERT_EQ(home, home_ + "/.quorvane/copilot-sessions/key-1");
  EXPECT_EQ(session::CopilotHomeDir(""), "");
  EXPECT_EQ(session::EnsureCopilotHome(""), "");
  EXPECT_EQ(session::EnsureGeminiSettings(""), "");
  EXPECT_EQ(Read(home + "/hooks.json"), "{\n  \"hooks\": {}\n}");
  EXPECT_EQ(Read(home + "/hooks/hooks.json"), "{\n  \"version\": 1,\n  \"hooks\": {}\n}");

  const std::string script = session::InstallHookScript();
  ASSERT_EQ(script, home_ + "/.config/quorvane/hooks/prompt-context.sh");
  // A second call with the same key returns the same folder but picks up the now-installed script.
  ASSERT_EQ(session::EnsureCopilotHome("key-1"), home);
  // The top-level hooks.json is compared byte for byte: two-space indent, no trailing newline,
  // with matcher "" after the inner hooks list.
  EXPECT_EQ(Read(home + "/hooks.json"), "{\n"
                                        "  \"hooks\": {\n"
                                        "    \"PreToolUse\": [\n"
                                        "      {\n"
                                        "        \"hooks\": [\n"
                                        "          {\n"
                                        "            \"bash\": \"" + script + "\"\n"
                                        "          }\n"
                                        "        ],\n"
                                        "        \"matcher\": \"\"\n"
                                        "      }\n"
                                        "    ]\n"
                                        "  }\n"
                                        "}");
  // The CLI file is compared as parsed JSON, so only its content counts, not its layout.
  auto cli = base::ParseJSON(Read(home + "/hooks/hooks.json"));
  ASSERT_TRUE(cli.ok());
  EXPECT_EQ(*cli, base::Json::parse(R"({"version":1,"hooks":{"preToolUse":[{"type":"command","bash":")" + script +
                                    R"("}]}})"));
}

// The slug is looked up by cwd in ~/.gemini/projects.json, either as a flat map or under a
// "projects" object. When the file is missing, malformed or of the wrong shape, or the value is
// not a non-empty string, it falls back to the last path component. For example,
// "/home/user/work/api//" gives "api", "/" gives "/", and "" gives ".".
TEST_F(AgentFilesTest, GeminiProjectSlug) {
  const std::string file = home_ + "/.gemini/projects.json";
  fs::create_directories(home_ + "/.gemini");
  struct Case {
    const char* name;
    std::optional<std::string> projects;  // nullopt: no file
    std::string cwd, want;
  } cases[] = {
      {"flat", R"({"/home/user/work/api": "api-3", "/x": "y"})", "/home/user/work/api", "api-3"},
      {"nested", R"({"projects": {"/home/user/work/api": "api-7"}})", "/home/user/work/api", "api-7"},
      {"not listed", R"({"/other": "o"})", "/home/user/work/api", "api"},
      {"missing", std::nullopt, "/home/user/work/api", "api"},
      {"malformed", "{not json", "/home/user/work/api", "api"},
      {"value not a string", R"({"/home/user/work/api": 3})", "/home/user/work/api", "api"},
      {"top level a list", R"(["/home/user/work/api"])", "/home/user/work/api", "api"},
      {"empty slug", R"({"/home/user/work/api": ""})", "/home/user/work/api", "api"},
      {"trailing slash", std::nullopt, "/home/user/work/api//", "api"},
      {"root", std::nullopt, "/", "/"},
      {"empty", std::nullopt, "", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file each round keeps a case with no file from seeing the previous case's
    // document.
    fs::remove(file);
    if (c.projects) {
      // WriteFileAtomic returns a false value on success, hence ASSERT_FALSE.
      ASSERT_FALSE(base::WriteFileAtomic(file, *c.projects, 0644));
    }
    EXPECT_EQ(session::GeminiProjectSlug(c.cwd), c.want);
  }
}

// InstallHooks writes the script executable (0755) with HookScriptText() and logs the install
// once. A second call leaves the unchanged script unlogged but still logs the Claude settings
// step, so that count goes from 1 to 2.
TEST_F(AgentFilesTest, InstallHooksLogsAndClaudeSettings) {
  CaptureLogs();
  session::InstallHooks();
  const std::string script = home_ + "/.config/quorvane/hooks/prompt-context.sh";
  const std::string settings = home_ + "/.claude/settings.json";
  EXPECT_EQ(CountLogs("installed hook script: " + script), 1);
  EXPECT_EQ(CountLogs("claude hook configured: " + settings), 1);
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Read(script), session::HookScriptText());
  session::InstallHooks();
  EXPECT_EQ(CountLogs("installed hook script"), 1);
  EXPECT_EQ(CountLogs("claude hook configured: " + settings), 2);

  // The PreToolUse entry InstallClaudeHook is expected to add: an empty matcher and one command
  // hook running the script.
  const base::Json ours = {{"matcher", ""}, {"hooks", {{{"type", "command"}, {"command", script}}}}};
  struct Case {
    const char* name;
    std::string before;
    base::Json want;  // the document after
  } cases[] = {
      {"no hooks", R"({"theme": "dark", "model": "opus"})",
       {{"theme", "dark"}, {"model", "opus"}, {"hooks", {{"PreToolUse", {ours}}}}}},
      {"path present",
       R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": ")" + script +
           R"("}]}]}})",
       {{"hooks", {{"PreToolUse", {{{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", script}}}}}}}}}}},
      {"older script of the hook folder",
       R"({"hooks": {"PreToolUse": [{"matcher": "", "hooks": [{"type": "command", "command": ")" + home_ +
           R"(/.config/quorvane/hooks/old.sh"}]}], "Stop": []}})",
       {{"hooks", {{"PreToolUse", {ours}}, {"Stop", base::Json::array()}}}}},
      {"someone else's hook kept",
       R"({"hooks": {"PreToolUse": [{"matcher": "", "hooks": [{"type": "command", "command": "/usr/bin/x"}]}]}})",
       {{"hooks",
         {{"PreToolUse",
           {{{"matcher", ""}, {"hooks", {{{"type", "command"}, {"command", "/usr/bin/x"}}}}}, ours}}}}}},
  };
  // The cases cover four outcomes. Unrelated keys are kept and the hook is added. An entry already
  // naming the script is left as is, even under another matcher, with no duplicate added. An entry
  // running another script from the hook folder is replaced, while other events such as Stop
  // survive. A foreign hook is kept, and ours is appended after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFileAtomic(settings, c.before, 0644));
    session::InstallClaudeHook(script);
    auto after = base::ParseJSON(Read(settings));
    ASSERT_TRUE(after.ok());
    // Member order is not kept; compare as unordered documents.
    EXPECT_EQ(nlohmann::json::parse(after->dump()), nlohmann::json::parse(c.want.dump())) << after->dump(2);
  }

  // A file that does not decode is kept aside, and a new document written.
  CaptureLogs();
  // A truncated JSON document is used to trigger the corrupt-file path.
  ASSERT_FALSE(base::WriteFileAtomic(settings, "{\"theme\": ", 0644));
  session::InstallClaudeHook(script);
  EXPECT_EQ(CountLogs(".corrupt-"), 1);
  bool aside = false;
  // rfind with position 0 is a prefix test; it finds the aside copy whatever suffix follows
  // "corrupt-".
  for (const auto& e : fs::directory_iterator(home_ + "/.claude")) {
    if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) {
      aside = true;
      // The aside copy must hold the original bytes unchanged.
      EXPECT_EQ(Read(e.path().string()), "{\"theme\": ");
    }
  }
  EXPECT_TRUE(aside);
  // The new document holds only our hook; nothing, not even "theme", is salvaged from the broken
  // file.
  EXPECT_EQ(base::ParseJSON(Read(settings)).value(), base::Json({{"hooks", {{"PreToolUse", {ours}}}}}));
}

// Cleanup drops each hook group whose command is our script. It removes PreToolUse entirely once
// it is empty, and it keeps foreign groups and even a non-object element such as 7 in place.
TEST_F(AgentFilesTest, CodexCleanupRemovesOnlyOurEntries) {
  const std::string file = home_ + "/.codex/hooks.json";
  fs::create_directories(home_ + "/.codex");
  const std::string ours = home_ + "/.config/quorvane/hooks/prompt-context.sh";
  const std::string doc = R"({"hooks": {"PreToolUse": [{"hooks": [{"command": ")" + ours +
                          R"("}]}], "PostToolUse": [{"hooks": [{"command": "/usr/bin/other"}]}, {"hooks": [{"command": ")" +
                          ours + R"("}]}, 7]}})";
  ASSERT_FALSE(base::WriteFileAtomic(file, doc, 0644));
  CaptureLogs();
  session::CleanupCodexHooks();
  EXPECT_EQ(CountLogs("cleaned quorvane hooks from codex: " + file), 1);
  EXPECT_EQ(base::ParseJSON(Read(file)).value(),
            base::Json::parse(R"({"hooks": {"PostToolUse": [{"hooks": [{"command": "/usr/bin/other"}]}, 7]}})"));

  // Nothing of ours: the file is not rewritten.
  const std::string theirs = R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "/usr/bin/other"}]}]}})";
  ASSERT_FALSE(base::WriteFileAtomic(file, theirs, 0644));
  // With nothing of ours present, the same inode and modification time show the file was not
  // rewritten, and no second cleanup log line appears.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  session::CleanupCodexHooks();
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(Read(file), theirs);
  EXPECT_EQ(CountLogs("cleaned quorvane hooks"), 1);
}

// The installed script, run by bash with jq as an agent runs it.
TEST_F(AgentFilesTest, HookScriptWritesTheToolFile) {
  // The script needs jq at run time, so without it the test cannot run.
  if (base::LookPath("jq").empty()) GTEST_SKIP() << "jq is not installed (scripts/setup installs it)";
  const std::string script = session::InstallHookScript();
  ASSERT_FALSE(script.empty());
  // The pid in the key keeps concurrent test runs from sharing one /tmp tool file.
  const std::string key = "hooktest-" + std::to_string(::getpid());
  const std::string tool_file = "/tmp/quorvane-tool-" + key + ".txt";
  auto run = [&](const std::string& input, const std::string& session_key) {
    fs::remove(tool_file);
    base::SpawnOptions o;
    o.argv = {"/bin/bash", script};
    // The environment is replaced outright, so the script sees only PATH and the session id.
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUORVANE_SESSION_ID=" + session_key};
    o.stdin_mode = base::StdioMode::kPipe;
    o.stdout_mode = base::StdioMode::kPipe;
    auto child = base::Spawn(o);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return std::string("<spawn failed>");
    (void)!::write(child->stdin_fd, input.data(), input.size());
    ::close(child->stdin_fd);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(child->stdout_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(child->stdout_fd);
    EXPECT_EQ(base::WaitExit(child->pid), 0);
    EXPECT_EQ(out, "");  // never influences the tool call
    return fs::exists(tool_file) ? Read(tool_file) : std::string("<none>");
  };
  // The command is 105 characters, "make " plus 100 x's. The expected line keeps the first 80 of
  // them, "make " plus 75 x's.
  const std::string long_cmd = "make " + std::string(100, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"git status", R"({"tool_name":"Bash","tool_input":{"command":"git status -s"}})", "<none>"},
      {"read-only command", R"({"tool_name":"Bash","tool_input":{"command":"ls -la"}})", "<none>"},
      {"Read", R"({"tool_name":"Read","tool_input":{"file_path":"/a/b"}})", "<none>"},
      {"memory file", R"({"tool_name":"Write","tool_input":{"file_path":"/p/CLAUDE.md"}})", "<none>"},
      {"Bash no description", R"({"tool_name":"Bash","tool_input":{"command":"make test"}})", "Run: make test\n"},
      {"Bash long", R"({"tool_name":"Bash","tool_input":{"command":")" + long_cmd + R"("}})",
       "Run: " + long_cmd.substr(0, 80) + "\n"},
      {"multi-line ls", R"({"tool_name":"Bash","tool_input":{"command":"ls\nrm -rf x"}})", "Run: ls\nrm -rf x\n"},
      {"description", R"({"tool_name":"Bash","tool_input":{"command":"echo hi","description":"Say hi"}})",
       "Bash: Say hi\n"},
      {"Edit", R"({"tool_name":"Edit","tool_input":{"file_path":"a/b/main.go"}})", "Edit main.go\n"},
      {"Write", R"({"tool_name":"Write","tool_input":{"file_path":"/x/notes.txt"}})", "Write notes.txt\n"},
      {"neither", R"({"tool_name":"TodoWrite","tool_input":{}})", "TodoWrite\n"},
      {"other with file", R"({"tool_name":"NotebookEdit","tool_input":{"file_path":"/n/a.ipynb"}})",
       "NotebookEdit: a.ipynb\n"},
      {"copilot shape", R"({"sessionId":"s","toolName":"bash","toolArgs":{"command":"echo hi","description":"Say hi"}})",
       "bash: Say hi\n"},
      {"copilot string args", R"({"toolName":"bash","toolArgs":"{\"command\":\"make all\"}"})", "Run: make all\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.input, key), c.want);
  }

  // The session id from the input when the environment has none; a key that
  // is not plain writes nothing.
  const std::string own = "/tmp/quorvane-tool-" + key + "-own.txt";
  fs::remove(own);
  // An empty session id in the environment makes the script take session_id from the input, giving
  // the "-own" file name.
  run(R"({"session_id":")" + key + R"(-own","tool_name":"Bash","tool_input":{"command":"make"}})", "");
  EXPECT_EQ(Read(own), "Run: make\n");
  fs::remove(own);
  fs::remove("/tmp/x.txt");
  // A session key such as "../x" must write no file, neither in /tmp nor at the path the raw key
  // would form.
  EXPECT_EQ(run(R"({"tool_name":"Bash","tool_input":{"command":"make"}})", "../x"), "<none>");
  EXPECT_FALSE(fs::exists("/tmp/x.txt"));
  EXPECT_FALSE(fs::exists("/quorvane-tool-../x.txt"));

  // 0600, and a planted link is replaced rather than followed.
  const std::string victim = root_ + "/victim";
  ASSERT_FALSE(base::WriteFileAtomic(victim, "keep", 0644));
  fs::remove(tool_file);
  fs::create_symlink(victim, tool_file);
  base::SpawnOptions o;
  // Under bash -c, $0 becomes the script path and $1 the JSON, which printf pipes into the
  // script's stdin.
  o.argv = {"/bin/bash", "-c", "printf '%s' \"$1\" | /bin/bash \"$0\"", script,
            R"({"tool_name":"Bash","tool_input":{"command":"make"}})"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUORVANE_SESSION_ID=" + key};
  auto r = base::Run(o, 30s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(tool_file));
  EXPECT_EQ(Read(tool_file), "Run: make\n");
  struct stat st {};
  ASSERT_EQ(::stat(tool_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  fs::remove(tool_file);
}

// Tests here set SHELL freely. SetUp saves the original value and TearDown restores it, or unsets
// SHELL when there was none.
class ShellEnvTest : public SessionTest {
 protected:
  void TearDown() override {
    if (saved_shell_) {
      setenv("SHELL", saved_shell_->c_str(), 1);
    } else {
      unsetenv("SHELL");
    }
    SessionTest::TearDown();
  }
  void SetUp() override {
    SessionTest::SetUp();
    if (const char* s = getenv("SHELL")) saved_shell_ = s;
  }
  // A stand-in shell of that name that prints its arguments and a marker.
  std::string Stub(const std::string& name, const std::string& body) {
    // The file name matters, because the arguments chosen depend on the shell's name. The body
    // runs under /bin/sh whatever the name.
    fs::create_directories(root_ + "/shells");
    const std::string path = root_ + "/shells/" + name;
    EXPECT_FALSE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
    return path;
  }
  std::optional<std::string> saved_shell_;
};

TEST_F(ShellEnvTest, ArgumentsByShellAndFallbacks) {
  // Only lines with a "=" count as entries, so "not-an-entry" must be dropped. fish and dash get
  // "-l -c env", while zsh and bash also get "-i".
  const std::string print = "echo \"ARGS=$*\"\necho FROM_STUB=1\necho not-an-entry\n";
  struct Case {
    std::string shell;
    std::string want_args;
  } cases[] = {
      {Stub("fish", print), "-l -c env"},
      {Stub("dash", print), "-l -c env"},
      {Stub("zsh", print), "-l -i -c env"},
      {Stub("bash", print), "-l -i -c env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    setenv("SHELL", c.shell.c_str(), 1);
    auto env = session::LoadUserShellEnv();
    EXPECT_EQ(env, (std::vector<std::string>{"ARGS=" + c.want_args, "FROM_STUB=1"}));
  }

  // Empty SHELL: /bin/bash as a login shell, which reads the profile.
  ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.bash_profile", "export QV_FROM_PROFILE=yes\n", 0644));
  // An empty SHELL falls back to a login /bin/bash, which reads home_'s .bash_profile.
  setenv("SHELL", "", 1);
  auto env = session::LoadUserShellEnv();
  EXPECT_NE(std::find(env.begin(), env.end(), "QV_FROM_PROFILE=yes"), env.end());

  // The daemon's secrets reach neither the shell nor the result, also when
  // a profile sets them again.
  setenv("QUORVANE_TOKEN", "secret-token", 1);
  // QUORVANE_TOKEN is removed before the shell starts (it sees "none"), and an entry the shell
  // prints for it is dropped from the result.
  setenv("SHELL", Stub("sh", "echo \"SEEN=${QUORVANE_TOKEN:-none}\"\necho QUORVANE_TOKEN=again\n").c_str(), 1);
  EXPECT_EQ(session::LoadUserShellEnv(), (std::vector<std::string>{"SEEN=none"}));

  // A failing shell, one that prints no entry, one that is missing: our own
  // environment less the secrets, without a log line.
  CaptureLogs();
  setenv("QV_OWN_MARK", "1", 1);
  // A non-zero exit discards even the printed A=1. All three shells fall back to the process's own
  // environment with the token removed, and they log nothing about the capture.
  for (const auto& shell : {Stub("ksh", "echo A=1\nexit 3\n"), Stub("mksh", "echo nothing\n"),
                            root_ + "/shells/none"}) {
    setenv("SHELL", shell.c_str(), 1);
    auto own = session::LoadUserShellEnv();
    EXPECT_NE(std::find(own.begin(), own.end(), "QV_OWN_MARK=1"), own.end()) << shell;
    EXPECT_EQ(std::find(own.begin(), own.end(), "QUORVANE_TOKEN=secret-token"), own.end()) << shell;
  }
  unsetenv("QUORVANE_TOKEN");
  EXPECT_EQ(CountLogs("env capture"), 0);
  unsetenv("QV_OWN_MARK");
}

// The stub zsh starts a background sleep and waits. It writes its pid through a temporary file and
// mv, so the reader never sees a partial pid. The test uses that pid as the group id, so it
// expects the capture to start the shell as a group leader.
TEST_F(ShellEnvTest, HangingShellIsKilledWithItsGroup) {
  const std::string pidfile = root_ + "/hang.pid";
  // The shell starts a child of its own and waits; both must go.
  const std::string shell = Stub("zsh", "sleep 600 &\necho $$ > " + pidfile + ".tmp && mv " + pidfile + ".tmp " +
                                            pidfile + "\nwait\n");
  setenv("SHELL", shell.c_str(), 1);
  setenv("QV_OWN_MARK", "2", 1);
  // As a child subreaper, the test process adopts the orphaned sleep and can reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  CaptureLogs();
  std::vector<std::string> env;
  std::thread caller([&] { env = session::LoadUserShellEnv(clock_); });
  // Waiting for the timer means the capture has armed its timeout on the fake clock before time is
  // advanced.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  for (int i = 0; i < 500 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pidfile));
  const pid_t pgid = std::stoi(Read(pidfile));
  EXPECT_EQ(::kill(-pgid, 0), 0);  // the group is alive while we wait
  // Advancing 3s on the fake clock fires the timeout, so the capture kills the group and falls
  // back to the host environment.
  clock_.Advance(3s);
  caller.join();
  EXPECT_NE(std::find(env.begin(), env.end(), "QV_OWN_MARK=2"), env.end());
  EXPECT_EQ(CountLogs("session: " + shell + " -l env capture timed out after 3s \u2014 falling back to host env"), 1);
  // Nothing of its group is left: the shell was reaped by the capture, and
  // its orphaned child came to us (the subreaper) dead.
  while (::waitpid(-pgid, nullptr, 0) > 0) {
  }
  // Once every group member is reaped, signal 0 to the group must fail with ESRCH.
  EXPECT_NE(::kill(-pgid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  unsetenv("QV_OWN_MARK");
}

TEST_F(ShellEnvTest, KillChatProcessGroup) {
  // A pid of 0 must do nothing; kill with 0 would signal the caller's own process group.
  session::KillChatProcessGroup(0);  // no process: nothing
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  base::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 600 & wait"};
  o.new_process_group = true;
  auto child = base::Spawn(o);
  ASSERT_TRUE(child.ok());
  session::KillChatProcessGroup(child->pid);
  // The test expects a death by SIGKILL to be reported as 128 + SIGKILL.
  EXPECT_EQ(base::WaitExit(child->pid), 128 + SIGKILL);
  while (::waitpid(-child->pid, nullptr, 0) > 0) {
  }
  EXPECT_NE(::kill(-child->pid, 0), 0);  // the background sleep went too
  // Not a group leader: the process alone.
  base::SpawnOptions p;
  // Spawned without a new group, this sleep shares the test's group, so its pid names no group.
  // The call must still kill the process itself.
  p.argv = {"/bin/sleep", "600"};
  auto lone = base::Spawn(p);
  ASSERT_TRUE(lone.ok());
  session::KillChatProcessGroup(lone->pid);
  EXPECT_EQ(base::WaitExit(lone->pid), 128 + SIGKILL);
}

}  // namespace
}  // namespace sessiontest
