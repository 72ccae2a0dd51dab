// Pieces of session creation: the helper's environment, request parsing,
// session keys and metadata JSON.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "session/command.h"
#include "session/types.h"

namespace {

// Trace: PATH gets "/links:" put in front. TERM and COLORTERM drop out of their places and come
// back after the kept entries with fixed values. The three CLAUDE variables are removed for a
// shell session, then the session id, the name, HISTFILE and PROMPT_COMMAND are appended.
TEST(BuildPTYEnv, ReplacesAndAppends) {
  std::vector<std::string> base = {"HOME=/h",    "TERM=dumb",          "PATH=/usr/bin", "COLORTERM=24bit",
                                   "CLAUDECODE=1", "CLAUDE_CODE_ENTRYPOINT=x", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE=5"};
  session::Meta m;
  m.Type = "shell";
  m.ClaudeUUID = "k1";
  m.Name = "Name";
  m.Compact = "80";
  m.HistFile = "/d/history-k1";
  auto env = session::BuildPTYEnv(base, m, "/links");
  std::vector<std::string> want = {"HOME=/h",
                                   "PATH=/links:/usr/bin",
                                   "TERM=xterm-256color",
                                   "COLORTERM=truecolor",
                                   "QUORVANE_SESSION_ID=k1",
                                   "QUORVANE_SESSION_NAME=Name",
                                   "HISTFILE=/d/history-k1",
                                   "PROMPT_COMMAND=history -a"};
  EXPECT_EQ(env, want);

  // No PATH entry: none is added. Codex always gets ZELLIJ=1; claude its compact value.
  m.Type = "codex";
  m.HistFile.clear();
  m.Name.clear();
  // An empty name and HistFile add no NAME, HISTFILE or PROMPT_COMMAND entries.
  env = session::BuildPTYEnv({"A=1"}, m, "/links");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "TERM=xterm-256color", "COLORTERM=truecolor",
                                           "QUORVANE_SESSION_ID=k1", "ZELLIJ=1"}));
  m.Type = "claude";
  env = session::BuildPTYEnv({}, m, "");
  // With an empty base, entries 0 and 1 are TERM and COLORTERM, so the compact override comes
  // right after them.
  EXPECT_EQ(env[2], "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE=80");
}

// Unknown fields such as "extra" are ignored and dropped by ToJson. An explicit useBridge false is
// kept as a set optional.
TEST(CreateOpts, ParseAndValidate) {
  auto j = base::ParseJSON(R"({"type":"shell","cwd":"/tmp","resume":"abc","useBridge":false,"extra":1})");
  ASSERT_TRUE(j.ok());
  auto o = session::ParseCreateOpts(*j);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->CWD, "/tmp");
  ASSERT_TRUE(o->UseBridge.has_value());
  EXPECT_FALSE(*o->UseBridge);
  EXPECT_EQ(base::Marshal(session::ToJson(*o)), R"({"type":"shell","cwd":"/tmp","resume":"abc","useBridge":false})");

  for (const char* bad : {R"({"type":3})", R"({"useBridge":"yes"})", R"([1])"}) {
    auto bj = base::ParseJSON(bad);
    ASSERT_TRUE(bj.ok());
    auto r = session::ParseCreateOpts(*bj);
    ASSERT_FALSE(r.ok()) << bad;
    // An rfind at position 0 returning 0 checks that the message starts with this prefix.
    EXPECT_EQ(r.error().message().rfind("invalid create options: ", 0), 0u);
  }

  // Keys allow letters, digits, '_' and '-', but not a leading '-', '/', a space, "..", or an
  // empty key; 128 characters are accepted and 129 rejected.
  struct Key {
    std::string key;
    bool ok;
  } keys[] = {{"0b8f3c1e-8d1f-4c3b-9a55-1f0e2d3c4b5a", true}, {"a_B-9", true}, {"", false},
              {"-x", false}, {"a/b", false}, {"..", false}, {std::string(128, 'k'), true},
              {std::string(129, 'k'), false}, {"a b", false}};
  for (const auto& k : keys) EXPECT_EQ(session::ValidateSessionKey(k.key).ok(), k.ok) << k.key;
}

TEST(Meta, JSONForm) {
  session::Meta m;
  m.Type = "shell";
  m.Name = "N";
  m.CWD = "/w";
  m.ClaudeUUID = "k";
  m.HistFile = "/secret/path";
  m.CreatedAt = 5;
  m.Activity = 6;
  m.State = "running";
  // HistFile is not part of the JSON form, and hasPrompt appears even when false.
  EXPECT_EQ(base::Marshal(session::ToJson(m)),
            R"({"type":"shell","name":"N","cwd":"/w","claudeUuid":"k","createdAt":5,"activity":6,)"
            R"("state":"running","hasPrompt":false})");
  EXPECT_TRUE(session::IsAI("chat"));
  EXPECT_TRUE(session::IsAI("gemini"));
  EXPECT_FALSE(session::IsAI("shell"));
  EXPECT_FALSE(session::IsAI("zsh"));
}

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreSigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
