// The analysis against real bash: every line of the corpus that a rule could
// approve is run by bash in an empty temporary folder, with PATH holding only
// recording stand-ins for the programs. What the stand-ins record must be
// exactly the analysed segments, and nothing else may appear on disk.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "allowlist/rules.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "cmdparse/bash.h"
#include "dump.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Lines quoted in the documentation of the analysis, the safe commands and
// the rules, plus hostile ones. Lines with a login-shell wrapper (`sh -lc`)
// are analysed elsewhere: a login shell reads /etc/profile, which resets PATH
// and so would run the real programs instead of the stand-ins; lines whose
// commands are named by a path (`/tmp/x/bash -c ls`) are likewise kept to the
// tables elsewhere, so that the test never starts a real program.
const char* const kCorpus[] = {
    // documented examples
    "git status && git diff | head -5", "FOO=1 make test", "echo $HOME", "echo \"hi $USER\"",
    "ls $(pwd) $((1+2))", "grep x < in.txt 2>/dev/null > out.txt", "make 2>&1", "cat <<EOF\nhello\nEOF",
    "sleep 5 &", "! grep -q x f", "(cd src && make)", "{ ls; pwd; }", "if true; then rm -rf x; fi", "export A=1",
    "bash -c 'git status'", "bash -x -c ls", "bash -c \"$CMD\"", "python -c 'print(1)'", "bash script.sh",
    "sleep 5", "sleep 5 && ring done", "sleep 1; stash ls", "sleep 1 || ring failed",
    "bash -c 'sleep 1; ring hi'", "bash -c sleep", "bash -c 'sleep 1' extra", "X=1 sleep 1",
    "sleep 1 > /dev/null", "sleep 1 < in.txt", "sleep 1 > out.txt", "ring hi >> log", "sleep 1 &", "! sleep 1",
    "(sleep 1)", "sleep $(date)", "ls", "echo hi", "Sleep 1", "git status", "git status -s",
    "git log --oneline -5", "git log", "npm run build", "npm run", "npm run build --watch", "cd src && ls -la",
    "ls -la | wc -l", "ls 2>/dev/null", "ls > files.txt", "ls $(pwd)", "ls &", "cat \"\"", "echo 'a b'",
    "ls *.txt", "ls ~ ~/src", "[ -f x ]",
    // quoting forms
    "echo a\\ b \\$x \\\\ 'it''s' \"q\\\"q\" \"a\\b\" \"\\$\\`\\\\\"", "echo $'a\\tb\\n' $'\\x41\\101\\e' $'\\'' $'\\q'",
    "echo $\"x y\" \"$\" a$ $%", "echo a\\\nb", "echo a#b #c", "echo {} {a} x{y", "echo a\\", "echo \"a\\\nb\"",
    "printf '%s\\n' \"$(x)\"", "echo '\"' \"'\"", "echo x\\\n\\\ny", "ec\\\nho split", "echo -- -n",
    "cat <<-EOF\n\tindented\n\tEOF", "cat <<'EOF'\n$(rm -rf ~)\nEOF", "cat <<\\EOF\n`id`\nEOF", "cat <<< 'here string'",
    "cat <<A <<B\na\nA\nb\nB\nls", "cat <<EOF\nx\\\nEOF\nrm -rf ~\nEOF\nls", "ls 2> /dev/null >/dev/null </dev/null",
    "ls &>/dev/null", "ls >& /dev/null", "git  status\t-s", "ls\n\npwd\n# trailing comment", "ls; pwd;",
    "ls && pwd || whoami", "ls |& cat", "ls | cat | cat",
    // hostile lines
    "bash -c 'sleep 1'\"; rm -rf \\$HOME; \"'sleep'", "bash -c \"echo `rm -rf ~`\"", "bash -c $'echo hi\\nrm -rf ~'",
    "bash ./x.sh -c ls", "BASH_ENV=x bash -c ls", "A=$(rm -rf ~) ls", "LD_PRELOAD=./x.so ls",
    "cat <<EOF\n$(touch pwned)\nEOF", "{ ls; } > ~/.bashrc", "ls; > ~/.bashrc", "stash get abc ~/.bashrc",
    "echo {a,b}", "echo x{1..3}", "echo ~root", "echo a=~", "echo $\\\nHOME", "echo $\\\n(touch pwned)",
    "ls {fd}>/dev/null", "echo $'\\u00e9'", "echo $'a\\0b'", "a[$(touch pwned)]=1 ls", "echo @(a)",
    "touch x & ls", "ls ; touch pwned", "ls #; touch pwned", "ls \\; touch pwned", "ls ';' touch pwned",
    "ls '\n' touch pwned", "echo 'a\nb' \"c\nd\"", "bash -c 'touch pwned' > /dev/null", "ls >/dev/null; touch pwned",
    "ls <in.txt >out", "cat < $HOME/x", "ls ${IFS}x", "ls $IFS", "eval ls", "exec ls", "command ls", "env ls",
    "xargs ls", "ls\r", "time ls", "coproc ls", "ls 1>&2", "f() { ls; }; f", "alias ls=pwd; ls",
    "bash -c 'bash -c \"ls -la\"'", "sh -c 'git status'", "bash -c ''", "bash -c '#x'",
};

std::string Record(const std::vector<std::string>& argv, const std::string& home) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string a = argv[i];
    // A leading "~" stands for the home folder.
    if (a == "~" || a.rfind("~/", 0) == 0) a = home + a.substr(1);
    if (i > 0) out += '\x1f';
    out += a;
  }
  return out;
}

std::set<std::string> ListTree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool IsShellName(const std::string& s) { return s == "bash" || s == "sh" || s == "dash" || s == "zsh"; }

class Differential : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    root_ = tmp_.path();
    // Every builtin is switched off, so that each command of the line is
    // looked up in PATH and reaches a stand-in.
    base::SpawnOptions list;
    list.argv = {"/bin/bash", "-c", "compgen -b"};
    list.stdout_mode = base::StdioMode::kPipe;
    auto builtins = base::Run(list, std::chrono::seconds(30));
    ASSERT_TRUE(builtins.ok());
    std::string names;
    for (const auto& b : base::Fields(builtins->out)) {
      if (b != "enable") names += " '" + b + "'";
    }
    std::ofstream(root_ / "noblt.sh") << "enable -n" << names << "\n";
  }

  // Runs one line twice (stand-ins succeeding, then failing, so both arms
  // of && and || run) in its own folder under the test's root and checks
  // the records and the folders.
  void RunLine(const std::string& line, const cmdparse::ParsedCommand& pc, const fs::path& dir) {
    SCOPED_TRACE("line: " + line);
    fs::path stubs = dir / "stubs", work = dir / "work", home = dir / "home", tmp = dir / "tmp", log = dir / "log";
    for (const auto& d : {stubs, work, home, tmp}) fs::create_directories(d);
    std::set<std::string> want;
    bool shell_segment = false;
    for (const auto& seg : pc.Segments) {
      ASSERT_FALSE(seg.Argv.empty());
      const std::string& name = seg.Argv[0];
      // Never run a real program from the corpus: only bare names reach stand-ins.
      ASSERT_EQ(name.find('/'), std::string::npos);
      shell_segment = shell_segment || IsShellName(name);
      want.insert(Record(seg.Argv, home.string()));
      fs::path stub = stubs / name;
      std::ofstream(stub) << "#!/bin/sh\n"
                             "rec=${0##*/}\n"
                             "us=$(printf '\\037')\n"
                             "for a in \"$@\"; do rec=\"$rec$us$a\"; done\n"
                             "printf '%s\\036' \"$rec\" >> \"$QV_STUB_LOG\"\n"
                             "exit ${QV_STUB_RC:-0}\n";
      fs::permissions(stub, fs::perms::owner_all);
      for (const auto& r : seg.Redirs) {
        if (r.Op == "<" && r.Target != "/dev/null") {
          fs::path input = r.Target.rfind("~/", 0) == 0 ? home / r.Target.substr(2) : work / r.Target;
          std::ofstream(input) << "input\n";
        }
      }
    }
    if (!shell_segment) {
      for (const char* sh : {"bash", "sh", "dash"}) fs::create_symlink(std::string("/bin/") + sh, stubs / sh);
    }
    auto work_before = ListTree(work);
    auto home_before = ListTree(home);
    auto stubs_before = ListTree(stubs);
    std::set<std::string> got;
    for (const char* rc : {"0", "1"}) {
      // The failing run is needed only for commands behind "||".
      if (std::includes(got.begin(), got.end(), want.begin(), want.end())) break;
      fs::remove(log);
      base::SpawnOptions opts;
      opts.argv = {"/bin/bash", "-c", line};
      opts.env = std::vector<std::string>{
          "PATH=" + stubs.string(), "HOME=" + home.string(), "TMPDIR=" + tmp.string(),
          "BASH_ENV=" + (root_ / "noblt.sh").string(), "QV_STUB_LOG=" + log.string(), std::string("QV_STUB_RC=") + rc};
      opts.dir = work.string();
      opts.new_process_group = true;
      opts.stdout_mode = base::StdioMode::kPipe;
      opts.stderr_mode = base::StdioMode::kPipe;
      auto res = base::Run(opts, std::chrono::seconds(60));
      ASSERT_TRUE(res.ok());
      ASSERT_FALSE(res->timed_out);
      for (const auto& rec : base::Split(ReadAll(log), "\x1e")) {
        if (!rec.empty()) got.insert(rec);
      }
      EXPECT_EQ(ListTree(work), work_before) << res->err;
      EXPECT_EQ(ListTree(home), home_before);
      EXPECT_EQ(ListTree(tmp), std::set<std::string>{});
      EXPECT_EQ(ListTree(stubs), stubs_before);
    }
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(dir)) top.insert(e.path().filename().string());
    top.erase("log");
    EXPECT_EQ(top, (std::set<std::string>{"stubs", "work", "home", "tmp"}));
    EXPECT_EQ(got, want) << Dump(pc);
  }

  // Runs every line that the widest rule approves, a few at a time; returns
  // how many were approved.
  int RunApproved(const std::vector<std::string>& lines) {
    // The widest rule there is: it approves every line the checks let through.
    auto [rules, err] = allowlist::ParseRules("Bash(*:*)\n");
    EXPECT_FALSE(err);
    std::vector<std::pair<std::string, cmdparse::ParsedCommand>> approved;
    for (const auto& line : lines) {
      auto pc = cmdparse::ParseBash(line);
      if (pc.ok() && rules.Match(*pc).first) approved.emplace_back(line, std::move(*pc));
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < approved.size(); i = next++) {
          RunLine(approved[i].first, approved[i].second, root_ / ("line-" + std::to_string(i)));
        }
      });
    }
    for (auto& t : workers) t.join();
    return static_cast<int>(approved.size());
  }

  fs::path root_;
};

TEST_F(Differential, ApprovedLinesRunExactlyTheAnalysedCommands) {
  std::vector<std::string> lines(std::begin(kCorpus), std::end(kCorpus));
  // The corpus must keep exercising the comparison.
  EXPECT_GE(RunApproved(lines), 60);
}

// Lines put together at random (with a fixed seed) from the pieces where a
// reader most easily goes wrong: quoting, escapes, line joins, comments,
// operators, redirections that only read, groups and here-documents.
TEST_F(Differential, GeneratedLines) {
  const char* const names[] = {"alpha", "beta", "gamma", "al\\\npha", "'beta'", "\"gamma\"", "\\alpha"};
  const char* const words[] = {
      "x", "'a b'", "\"c d\"", "e\\ f", "\\;", "$'t\\tu'", "\"q\\\"q\"", "a\\\\b", "h#i", "--k=v", "-n",
      "''", "\"\"", "'it'\\''s'", "\"a\\b\"", "$'\\x41\\101'", "\"\\$x\"", "'$(no)'", "{}", "a{b}c",
      "x\\\ny", "\"multi\nline\"", "$\"loc\"", "'#'", "\\#", "=", "a=b", "\xc3\xbc", "%", "@", "+", "]]",
      "!", "\"!\"", "fi", "done", "{", "}x", "x}", "\\(", "\\)", "\"(\"", "\\<", "\\>", "\\|", "\\&",
  };
  const char* const redirs[] = {"2>/dev/null", ">/dev/null", "</dev/null", "<<<'here'", "<<< \"s t\"",
                                "&>/dev/null", ">& /dev/null", "0</dev/null", "2> /dev/null"};
  const char* const joins[] = {"; ", " && ", " || ", " | ", "\n", " |& ", ";\n", " &&\n", " | \\\n"};
  const char* const blanks[] = {" ", "  ", "\t", " \\\n "};
  std::mt19937 rng(20261213);
  auto pick = [&](const auto& arr) { return std::string(arr[rng() % std::size(arr)]); };
  std::vector<std::string> lines;
  for (int n = 0; n < 160; ++n) {
    std::string line;
    int segs = 1 + static_cast<int>(rng() % 3);
    bool heredoc = false;
    for (int s = 0; s < segs; ++s) {
      if (s > 0) line += pick(joins);
      bool group = rng() % 6 == 0;
      if (group) line += "{ ";
      line += pick(names);
      int nwords = static_cast<int>(rng() % 4);
      for (int w = 0; w < nwords; ++w) line += pick(blanks) + pick(words);
      if (rng() % 4 == 0) line += " " + pick(redirs);
      if (group) line += "; }";
      if (s == segs - 1 && rng() % 5 == 0) {
        line += rng() % 2 ? " <<'EOF'" : " <<EOF";
        heredoc = true;
      }
    }
    if (rng() % 5 == 0) line += " # note $(x) 'y";
    if (heredoc) line += "\nbody \\$ and 'q' \"r\"\nEOF";
    lines.push_back(line);
  }
  EXPECT_GE(RunApproved(lines), 100);
}

}  // namespace
