// Spoken summaries: the markdown removal, the prompt, and the summariser run
// through scripted stand-ins for the claude program.
#include "tts/summarize.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/strings.h"
#include "support/processes.h"
#include "tts/speech_fixture.h"

namespace tts {
namespace {

using namespace tts::testing;
using namespace std::chrono_literals;

// Headings, list markers, link and image syntax, emphasis markers, code fences and rules are
// removed, and underscores go even inside words ("snake_case_name"). Three or more newlines
// collapse to one blank line, and runs of spaces and tabs collapse and are trimmed.
TEST(StripMarkdown, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"# Title\n- item\n1. step", "Title\nitem\nstep"},
      {"[docs](/x) and ![logo](a.png)", "docs and logo"},
      {"~~old~~ new", "old new"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"snake_case_name", "snakecasename"},
      {"```go\nfmt.Println(1)\n```", "fmt.Println(1)"},
      {"run `make test` now", "run make test now"},
      {"**Done.** See the log", "Done. See the log"},
      {"***both*** and __bold__ and *it* and _it_", "both and bold and it and it"},
      {"**mixed__ markers", "mixed markers"},
      {"above\n---\nbelow", "above\n\nbelow"},
      {"\u2022 dot bullet", "dot bullet"},
      {"  many   \t blanks  ", "many blanks"},
      {"## h2\n\n\n\n* star", "h2\nstar"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripMarkdown(c.in), c.out) << c.in;
}

TEST(SummarizePrompt, FixedTextAndHistory) {
  // DecodeUTF8 counts code points rather than bytes, so the 588 holds even though the prompt
  // contains multi-byte characters.
  EXPECT_EQ(base::DecodeUTF8(SummarizeSystemPrompt()).size(), 588u);
  EXPECT_EQ(base::Split(SummarizeSystemPrompt(), "\n").size(), 8u);
  EXPECT_NE(SummarizeSystemPrompt().find("\"the assistant said\""), std::string::npos);

  // With no history the prompt is the message alone, with no header.
  EXPECT_EQ(BuildSummarizePrompt("All tests pass.", {}), "All tests pass.");
  // History text is trimmed, and an empty role is shown as "Message"; the history block, a "---"
  // line and the message are separated by blank lines.
  std::string prompt = BuildSummarizePrompt("All tests pass.", {{"user", "  Fix it  "}, {"", "ok"}});
  EXPECT_EQ(base::Split(prompt, "\n"),
            (std::vector<std::string>{"Earlier messages (for context only \u2014 do NOT summarize these):", "",
                                      "User: Fix it", "", "Message: ok", "", "---", "",
                                      "Message to summarize for text-to-speech:", "", "All tests pass."}));
  struct Case {
    const char* role;
    const char* shown;
  };
  // The letter at the start and after '-', ' ' or '.' is uppercased, but not after '_'; uppercase
  // and non-ASCII letters are left as they are.
  for (const Case& c : {Case{"assistant", "Assistant"}, Case{"tool_result", "Tool_result"},
                        Case{"ASSISTANT", "ASSISTANT"}, Case{"a-b c.d", "A-B C.D"}, Case{"\u00e9t\u00e9", "\u00e9t\u00e9"}}) {
    std::string p = BuildSummarizePrompt("x", {{c.role, "t"}});
    // Blank lines on both sides show the entry sits in its own paragraph.
    EXPECT_NE(p.find(std::string("\n\n") + c.shown + ": t\n\n"), std::string::npos) << c.role << "\n" << p;
  }
}

// The fake claude script records its arguments, one per line, and its whole standard input into
// files, then runs body.
class SummarizeTest : public SpeechTest {
 protected:
  // A claude stand-in first on PATH, running body in Work().
  void FakeClaude(const std::string& body) {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(Work());
    // The script changes into Work() first, so the processes it starts run there too, which the
    // group-kill test relies on.
    WriteAll(dir_ / "bin" / "claude",
             "#!/bin/sh\ncd '" + Work().string() + "'\nprintf '%s\\n' \"$@\" > '" + (dir_ / "args").string() +
                 "'\ncat > '" + (dir_ / "stdin").string() + "'\n" + body,
             0755);
    // emplace destroys any earlier ScopedEnv before setting PATH again, so repeated FakeClaude
    // calls within one test nest cleanly.
    path_.emplace("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str());
  }
  // The stand-in's working folder, and so that of everything it starts.
  fs::path Work() { return dir_ / "work"; }
  std::optional<ScopedEnv> path_;
};

// Whitespace-only input gives empty text and no error without starting the program; the absent
// args file proves nothing ran.
TEST_F(SummarizeTest, BlankAndMissingProgram) {
  FakeClaude("echo summary\n");
  Summary blank = Summarize(nullptr, " \n\t ", {});
  EXPECT_EQ(blank.text, "");
  EXPECT_FALSE(blank.err);
  EXPECT_FALSE(fs::exists(dir_ / "args"));  // nothing started

  // PATH names a folder that does not exist, so claude cannot be found, and the stripped message
  // comes back with no error.
  ScopedEnv no_claude("PATH", (dir_ / "empty").c_str());
  Summary missing = Summarize(nullptr, "**Done.** See the log", {});
  EXPECT_EQ(missing.text, "Done. See the log");
  EXPECT_FALSE(missing.err);
}

TEST_F(SummarizeTest, CommandLineInputAndOutput) {
  FakeClaude("echo '**Tests** pass now.'\n");
  base::Context ctx = base::Context::WithTimeout(30s);
  Summary s = Summarize(&ctx, "  All tests pass.  ", {{"user", "Fix it"}});
  EXPECT_FALSE(s.err) << s.err.message();
  EXPECT_EQ(s.text, "Tests pass now.");
  // The script prints each argument on its own line, so the empty line after --tools is an empty
  // value passed to it.
  EXPECT_EQ(ReadAll(dir_ / "args"),
            "-p\n--model\nhaiku\n--tools\n\n--append-system-prompt\n" + SummarizeSystemPrompt() + "\n");
  // The message is trimmed before the prompt is built, and the prompt goes on standard input
  // rather than the command line.
  EXPECT_EQ(ReadAll(dir_ / "stdin"), BuildSummarizePrompt("All tests pass.", {{"user", "Fix it"}}));
}

// A nonzero exit gives an error plus the stripped fallback text, while blank output falls back
// without any error.
TEST_F(SummarizeTest, FailuresFallBackToTheStrippedMessage) {
  struct Case {
    const char* body;
    bool error;
  };
  // Each FakeClaude call rewrites the script and replaces the PATH entry, so both cases share one
  // fixture.
  for (const Case& c : {Case{"echo half; exit 1\n", true}, Case{"printf '  \\n\\t'\n", false}}) {
    FakeClaude(c.body);
    Summary s = Summarize(nullptr, "# Build\n**green**", {});
    EXPECT_EQ(s.text, "Build\ngreen") << c.body;
    EXPECT_EQ(static_cast<bool>(s.err), c.error) << c.body;
    if (c.error) {
      // rfind with position 0 only matches at the start, which makes this a prefix check.
      EXPECT_EQ(s.err.message().rfind("claude summarize: ", 0), 0u) << s.err.message();
    }
  }
}

TEST_F(SummarizeTest, ExpiredContextKillsTheWholeGroup) {
  // The stand-in leaves a grandchild behind in its group and then hangs.
  FakeClaude("sleep 30 &\nsleep 30\n");
  // The 300 ms deadline falls well before either 30 second sleep ends.
  base::Context ctx = base::Context::WithTimeout(300ms);
  Summary s = Summarize(&ctx, "Hello there.", {});
  EXPECT_EQ(s.text, "Hello there.");
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.message().rfind("claude summarize: ", 0), 0u) << s.err.message();
  // The group was killed: the stand-in and its grandchild end instead of
  // sleeping on, however far the stand-in got before the deadline (it may
  // not have started the grandchild yet on a loaded machine).
  EXPECT_TRUE(testsupport::NoProcessesIn(Work()));
}

}  // namespace
}  // namespace tts
