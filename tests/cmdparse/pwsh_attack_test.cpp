// Command lines that must never pass the allow-list through a PowerShell
// reading, with their hand-written syntax trees (data/pwsh_attacks.txt):
// judged on the PowerShell reading alone, and through ParseCodex with the
// scripted helper answering those trees. ParseCodex keeps bash's reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "allowlist/rules.h"
#include "base/json.h"
#include "cmdparse/bash.h"
#include "cmdparse/dispatch.h"
#include "cmdparse/pwsh.h"
#include "dump.h"
#include "pwsh_support.h"

namespace {

using base::Json;

// One row of the data file, with both expected verdicts; reply is the raw JSON that the scripted
// helper returns for exactly this line.
struct Attack {
  std::string line;
  bool pwsh_approve = false;
  std::string pwsh_why;  // the rule that approves, or why not
  bool codex_approve = false;
  std::string codex_note;  // a note ParseCodex must add ("" when none is asked)
  std::string reply;
};

std::vector<Attack> LoadAttacks() {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/cmdparse/data/pwsh_attacks.txt");
  std::vector<Attack> out;
  // A "=== " header starts a row. Until the next header, blank and '#' lines are skipped and key
  // lines fill the row's fields. Any other line is appended, with its newline, to the reply. Lines
  // before the first header are dropped.
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("=== ", 0) == 0) {
      Attack a;
      a.line = l.substr(4);
      out.push_back(std::move(a));
    } else if (l.empty() || l[0] == '#' || out.empty()) {
      continue;
    } else if (l.rfind("pwsh: ", 0) == 0) {
      std::string v = l.substr(6);
      out.back().pwsh_approve = v.rfind("approve ", 0) == 0;
      // The first word is dropped whether or not it is "approve", so "approve Bash(ls:*)" gives
      // "Bash(ls:*)". With no space, npos + 1 wraps to 0 and the whole value is kept.
      out.back().pwsh_why = v.substr(v.find(' ') + 1);
    } else if (l.rfind("codex: ", 0) == 0) {
      // Only the exact value "approve" counts; anything else means not approved.
      out.back().codex_approve = l.substr(7) == "approve";
    } else if (l.rfind("note: ", 0) == 0) {
      out.back().codex_note = l.substr(6);
    } else {
      out.back().reply += l + "\n";
    }
  }
  return out;
}

// "((((...ls...))))" n deep, and its tree: parenthesised pipelines down to
// ls. Below the top only the offsets are given: every level's source text
// would make the reply grow with the square of the depth.
Attack DeepParens(int n) {
  Attack a;
  a.line = std::string(n, '(') + "ls" + std::string(n, ')');
  // The line is 2n + 2 characters long. For n = 2 it is "((ls))": level 0 spans 0 to 6, level 1
  // spans 1 to 5, and ls spans 2 to 4.
  const std::string len = std::to_string(a.line.size());
  std::string tree;
  for (int i = 0; i < n; ++i) {
    std::string at = R"("Start":)" + std::to_string(i) + R"(,"End":)" + std::to_string(a.line.size() - i);
    // Each level opens a pipeline object, its element array, a command expression and a
    // parenthesised expression. The four closers "}}]}" appended after the innermost node undo
    // them in reverse order.
    tree += R"({"Type":"PipelineAst",)" + at + R"(,"PipelineElements":[{"Type":"CommandExpressionAst",)" + at +
            R"(,"Expression":{"Type":"ParenExpressionAst",)" + at + R"(,"Pipeline":)";
  }
  std::string ls = R"("Start":)" + std::to_string(n) + R"(,"End":)" + std::to_string(n + 2) + R"(,"Text":"ls")";
  tree += R"({"Type":"PipelineAst",)" + ls + R"(,"PipelineElements":[{"Type":"CommandAst",)" + ls +
          R"(,"CommandElements":[{"Type":"StringConstantExpressionAst",)" + ls + R"(,"Value":"ls"}]}]})";
  for (int i = 0; i < n; ++i) tree += "}}]}";
  // Only the two top blocks carry the full line as Text. The line holds only parentheses and "ls",
  // so it needs no JSON escaping.
  a.reply = R"({"Ast":{"Type":"ScriptBlockAst","Start":0,"End":)" + len + R"(,"Text":")" + a.line +
            R"(","EndBlock":{"Type":"NamedBlockAst","Start":0,"End":)" + len + R"(,"Text":")" + a.line +
            R"(","Statements":[)" + tree + R"(]}},"Errors":[],"ParseErr":""})";
  // Both approvals stay false; the PowerShell reading of this tree must come out as a parse
  // failure.
  a.pwsh_why = "parse failure";
  return a;
}

std::vector<Attack> AllAttacks() {
  auto rows = LoadAttacks();
  // The deep row is added only here, so the hand-written-tree test's count of 24 and its extent
  // checks do not include it.
  rows.push_back(DeepParens(10000));
  return rows;
}

allowlist::RuleSet Rules() {
  auto [rules, err] = allowlist::ParseRules("Bash(ls:*)\nBash(echo:*)\nBash(Get-ChildItem:*)\nBash(git status)\n");
  EXPECT_FALSE(err) << err.message();
  return rules;
}

// The verdict on one analysis: approved and the rule, or not and why.
std::pair<bool, std::string> Judge(const base::Result<cmdparse::ParsedCommand>& got) {
  // A failed analysis is given the same pair shape as Match's verdict. Rules() is parsed again on
  // every call.
  if (!got.ok()) return {false, "parse failure"};
  return Rules().Match(*got);
}

// Every node's source text is the line's text between its offsets.
void CheckExtents(const std::string& line, const Json& j) {
  if (j.is_object()) {
    // Only nodes that have all four keys are checked. The recursion below still visits every
    // value, including those of checked nodes.
    if (j.contains("Type") && j.contains("Start") && j.contains("End") && j.contains("Text")) {
      size_t start = j["Start"].get<size_t>(), end = j["End"].get<size_t>();
      ASSERT_LE(start, end) << j["Type"];
      ASSERT_LE(end, line.size()) << j["Type"];
      EXPECT_EQ(line.substr(start, end - start), j["Text"].get<std::string>()) << j["Type"] << " at " << start;
    }
    for (const auto& [k, v] : j.items()) CheckExtents(line, v);
  } else if (j.is_array()) {
    for (const auto& v : j) CheckExtents(line, v);
  }
}

TEST(PwshAttacks, HandWrittenTreesMatchTheirLines) {
  auto rows = LoadAttacks();
  // The number of hand-written rows in the data file; it has to change whenever rows are added or
  // removed.
  ASSERT_EQ(rows.size(), 24u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto doc = base::ParseJSON(row.reply);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ((*doc)["Ast"]["Text"], row.line);
    CheckExtents(row.line, *doc);
  }
}

TEST(PwshAttacks, PowerShellReadingAloneApprovesNoneOfThem) {
  for (const auto& row : AllAttacks()) {
    SCOPED_TRACE(row.line.substr(0, 80));
    auto [ok, why] = Judge(cmdparse::ParsePwshJSON(row.reply));
    EXPECT_EQ(ok, row.pwsh_approve);
    EXPECT_EQ(why, row.pwsh_why);
  }
}

class PwshAttackHelperTest : public PwshHelperTest {
 protected:
  void SetUp() override {
    PwshHelperTest::SetUp();
    rows_ = AllAttacks();
    Json replies = Json::object();
    // Replies are keyed by the exact line text, which is also what the helper receives.
    for (const auto& row : rows_) replies[row.line] = row.reply;
    Scenario({{"replies", replies}});
    // Installs the client that ParsePwsh and ParseCodex use; TearDown closes it again.
    cmdparse::SetDefaultPwshClient(std::make_shared<cmdparse::PwshClient>(helper_, clock_));
  }
  void TearDown() override {
    cmdparse::CloseDefaultPwshClient();
    PwshHelperTest::TearDown();
  }

  base::FakeClock clock_;
  std::vector<Attack> rows_;
};

TEST_F(PwshAttackHelperTest, NoneIsApprovedThroughTheHelper) {
  for (const auto& row : rows_) {
    SCOPED_TRACE(row.line.substr(0, 80));
    auto [pwsh_ok, pwsh_why] = Judge(cmdparse::ParsePwsh(row.line));
    EXPECT_EQ(pwsh_ok, row.pwsh_approve);
    EXPECT_EQ(pwsh_why, row.pwsh_why);

    auto codex = cmdparse::ParseCodex(row.line);
    EXPECT_EQ(Judge(codex).first, row.codex_approve) << Judge(codex).second;
    if (!row.codex_note.empty()) {
      ASSERT_TRUE(codex.ok());
      EXPECT_NE(std::find(codex->Notes.begin(), codex->Notes.end(), row.codex_note), codex->Notes.end());
    }
    // Apart from that one note, ParseCodex gives bash's reading.
    auto bash = cmdparse::ParseBash(row.line);
    ASSERT_EQ(codex.ok(), bash.ok());
    if (bash.ok()) {
      auto& notes = codex->Notes;
      // The disagreement note is removed first; Dump includes notes, so any other difference still
      // fails the comparison.
      notes.erase(std::remove(notes.begin(), notes.end(), "pwsh and bash readings differ"), notes.end());
      EXPECT_EQ(Dump(*codex), Dump(*bash));
    } else {
      EXPECT_EQ(codex.error().message(), bash.error().message());
    }
  }
  // Exactly one helper start across every row shows that the same helper served all the requests.
  EXPECT_EQ(Count("start"), 1);
}

TEST_F(PwshAttackHelperTest, AgreeingReadingsAddNoNote) {
  for (const char* line : {"git status", "Get-ChildItem -Path src", "iex 'Remove-Item x'"}) {
    auto codex = cmdparse::ParseCodex(line);
    auto bash = cmdparse::ParseBash(line);
    ASSERT_TRUE(codex.ok() && bash.ok()) << line;
    // Dump includes notes, so equal dumps also mean ParseCodex added no note.
    EXPECT_EQ(Dump(*codex), Dump(*bash)) << line;
  }
}

TEST_F(PwshAttackHelperTest, FailingOrMissingHelperLeavesTheBashResult) {
  const std::vector<std::string> lines = {"echo a\\ b", "ls $(pwd)", "git status && ls", "ls ("};
  auto same_as_bash = [&](const char* what) {
    // Both a successful and a failing bash reading are compared: dumps for the one, error messages
    // for the other.
    for (const auto& line : lines) {
      auto codex = cmdparse::ParseCodex(line);
      auto bash = cmdparse::ParseBash(line);
      ASSERT_EQ(codex.ok(), bash.ok()) << what << ": " << line;
      if (bash.ok()) {
        EXPECT_EQ(Dump(*codex), Dump(*bash)) << what << ": " << line;
      } else {
        EXPECT_EQ(codex.error().message(), bash.error().message()) << what << ": " << line;
      }
    }
  };
  // A helper that answers with its own failure.
  Scenario({{"replies", Json::object()}});
  cmdparse::SetDefaultPwshClient(std::make_shared<cmdparse::PwshClient>(helper_, clock_));
  ASSERT_FALSE(cmdparse::ParsePwsh("echo a\\ b").ok());
  same_as_bash("helper reports a failure");
  // A helper that cannot be started.
  cmdparse::SetDefaultPwshClient(std::make_shared<cmdparse::PwshClient>(root_ + "/missing", clock_));
  same_as_bash("helper missing");
  // A helper that ends without answering.
  Scenario({{"exit_at_start", true}});
  cmdparse::SetDefaultPwshClient(std::make_shared<cmdparse::PwshClient>(helper_, clock_));
  same_as_bash("helper exits");
}

}  // namespace
