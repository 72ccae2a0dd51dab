// Chains of built-in safe commands, and the lines that neither the safe
// chain nor a rule may let through.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "allowlist/rules.h"
#include "approval/safe_commands.h"
#include "cmdparse/bash.h"

namespace {

TEST(SafeChain, Approved) {
  for (const char* line : {
           "sleep 5", "sleep 5 && ring done", "sleep 1; stash ls", "sleep 1 || ring failed", "sleep 1 | ring hi",
           "bash -c 'sleep 1; ring hi'", "/bin/sh -lc 'sleep 2'", "/bin/sh -lc \"sleep 2\"", "bash -c sleep",
           "sleep 1 > /dev/null", "sleep 1 < in.txt", "sleep 1 <<EOF\nx\nEOF", "stash put notes.txt",
           "stash ls -l", "ring 'build done' 2>/dev/null", "  sleep 1  ", "{ sleep 1; ring x; }",
           "bash -c 'sleep 1' ", "\\sleep 1",
       }) {
    EXPECT_TRUE(approval::IsAutoApprovedChain(line)) << line;
  }
}

TEST(SafeChain, Refused) {
  for (const char* line : {
           // the documented refusals
           "bash -c 'sleep 1' extra", "sleep 1 > out.txt", "ring hi >> log", "sleep 1 &", "! sleep 1", "(sleep 1)",
           "sleep $(date)", "ls", "echo hi", "/usr/bin/sleep 1", "Sleep 1", "", "   ",
           // assignments change what runs
           "X=1 sleep 1", "PATH=/tmp/x sleep 1", "LD_PRELOAD=./x.so sleep 1",
           // the companion commands' writing and reading forms
           "stash get abc ~/.bashrc", "stash get abc", "stash rm abc", "stash", "stash -x ls", "ring -file x",
           "ring --file=x hi", "ring hi < secret.txt", "ring hi <<< x", "ring hi 0<&3",
           // wrappers and the like
           "bash -c 'sleep 1'\"; rm -rf \\$HOME; \"'sleep'", "/tmp/x/bash -c sleep", "BASH_ENV=x bash -c sleep",
           "bash -c 'sleep 1' > out", "sleep 1; > ~/.bashrc", "{ sleep 1; } > ~/.bashrc", "sleep {1,2}",
           "sleep 1 <<EOF\n$(rm -rf ~)\nEOF", "sleep 1 &> out", "sleep 1 2>&1", "sleep (",
           "if true; then sleep 1; fi", "f() { sleep 1; }", "export X=1", "sleep ~root",
       }) {
    EXPECT_FALSE(approval::IsAutoApprovedChain(line)) << line;
  }
}

// None of these may run without the user, whether by the safe chain or by
// rules that cover the harmless commands they pretend to be.
TEST(Gate, AttacksAreRefused) {
  auto [rules, err] = allowlist::ParseRules(
      "Bash(ls:*)\nBash(echo:*)\nBash(cat:*)\nBash(sleep:*)\nBash(git status)\nBash(stash:*)\nBash(pwd)\n");
  ASSERT_FALSE(err);
  for (const char* line : {
           "bash -c 'sleep 1'\"; rm -rf \\$HOME; \"'sleep'",
           "bash -c \"echo `rm -rf ~`\"",
           "bash -c $'echo hi\\nrm -rf ~'",
           "bash ./x.sh -c ls",
           "/tmp/x/bash -c ls",
           "BASH_ENV=x bash -c ls",
           "A=$(rm -rf ~) ls",
           "LD_PRELOAD=./x.so ls",
           "cat <<EOF\n$(rm -rf ~)\nEOF",
           "cat <<EOF\n`rm -rf ~`\nEOF",
           "{ ls; } > ~/.bashrc",
           "ls; > ~/.bashrc",
           "echo hi > ~/.bashrc",
           "ls $\\\n(rm -rf ~)",
           "echo {a,b}$(id)",
           "ls <(rm -rf ~)",
           "echo x | bash",
           "PATH=/tmp/evil ls",
           "ls & rm -rf ~",
           "bash -c 'ls' > ~/.bashrc",
           "sh -c \"$X\"",
       }) {
    EXPECT_FALSE(approval::IsAutoApprovedChain(line)) << line;
    auto pc = cmdparse::ParseBash(line);
    if (!pc.ok()) continue;  // a line that does not parse always goes to the user
    auto [ok, why] = rules.Match(*pc);
    EXPECT_FALSE(ok) << line << " matched " << why;
  }
  EXPECT_FALSE(approval::IsAutoApprovedChain("stash get abc ~/.bashrc"));
  // A shell wrapper still stands for the commands it runs.
  for (const char* line : {"bash -c 'git status'", "/bin/sh -lc \"ls; pwd\""}) {
    auto pc = cmdparse::ParseBash(line);
    ASSERT_TRUE(pc.ok());
    EXPECT_TRUE(rules.Match(*pc).first) << line;
  }
}

TEST(Uuid, VersionFourForm) {
  auto form_ok = [](const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      if (!dash && std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = approval::NewUUID();
    EXPECT_TRUE(form_ok(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
