// "import-chat" run as the built executable in a temporary HOME, on transcript
// files written here: what it prints, the history file it leaves and the
// record it adds to sessions.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "app_test_util.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The Claude session id that most cases use as the transcript's file name. A Claude import keeps
// it unchanged as the history key and as the sessions.json key.
const char kKey[] = "0f3b6c1e-8d2a-4c5b-9e7f-1a2b3c4d5e6f";

// Splits on line feeds and drops the one empty piece that a final line feed leaves, so "a\nb\n"
// gives {"a", "b"} and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Gives the permission bits, including setuid, setgid and sticky, or -1 when stat fails. A missing
// file therefore never matches an expected mode such as 0600.
int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// One Claude user record as a single JSON line, tagged with kKey as its sessionId. Passing "" for
// cwd makes a record whose empty cwd a naming case expects to be passed over for a later line's
// cwd.
std::string ClaudeUser(const std::string& text, const std::string& cwd = "/work/site") {
  base::Json line = {{"type", "user"},
                     {"cwd", cwd},
                     {"sessionId", kKey},
                     {"message", {{"role", "user"}, {"content", text}}}};
  return base::Marshal(line);
}

// Its content is a list of typed parts, unlike ClaudeUser's plain string, and it carries no
// sessionId.
std::string ClaudeAssistant(const std::string& text) {
  base::Json line = {{"type", "assistant"},
                     {"cwd", "/work/site"},
                     {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return base::Marshal(line);
}

// Wraps a payload in the outer shape of a Codex rollout line: a timestamp, the record type and the
// payload.
std::string CodexLine(const std::string& type, const base::Json& payload) {
  return base::Marshal(base::Json{{"timestamp", "2026-12-13T10:00:00.000Z"}, {"type", type}, {"payload", payload}});
}

// The importer reads payload.id from this record and reports and stores it as the native id; a
// rollout without it is refused.
std::string CodexMeta(const std::string& id, const std::string& cwd = "/work/app") {
  return CodexLine("session_meta", {{"id", id}, {"cwd", cwd}, {"originator", "codex_exec"}});
}

// Makes one content part per string, typed output_text for the assistant and input_text for every
// other role, including developer.
std::string CodexMessage(const std::string& role, const std::vector<std::string>& texts) {
  base::Json content = base::Json::array();
  for (const std::string& t : texts) {
    content.push_back({{"type", role == "assistant" ? "output_text" : "input_text"}, {"text", t}});
  }
  return CodexLine("response_item", {{"type", "message"}, {"role", role}, {"content", content}});
}

// Holds one temporary HOME at a time, and every helper resolves paths against the current one. A
// path taken before NewHome therefore points into a folder that has since been removed.
class ImportChatTest : public ::testing::Test {
 public:
  // home_ is optional so that NewHome can destroy one TempDir and build a fresh one in the same
  // member.
  ImportChatTest() { home_.emplace(); }
  std::string Home() const { return home_->path(); }
  // A fresh, empty HOME for the next case of a table (the old one is removed).
  void NewHome() {
    home_.reset();
    home_.emplace();
  }
  // The data folder the executable uses under HOME when QUORVANE_DATA is unset.
  // SessionsFileTroubles checks that it is not created when the variable is set.
  std::string Data() const { return Home() + "/.quorvane"; }

  // Writes a file (and its folders) below HOME; returns its path.
  std::string Put(const std::string& rel, const std::string& content, mode_t mode = 0600) {
    // A false result from MakeDirs or WriteFileAtomic means success. On failure the test is marked
    // failed, but the path is still returned so the case can go on.
    std::string path = Home() + "/" + rel;
    EXPECT_FALSE(base::MakeDirs(base::DirName(path), 0755));
    EXPECT_FALSE(base::WriteFileAtomic(path, content, mode));
    return path;
  }
  // Each line is joined with a line feed and the file ends with one, at the place where lookup by
  // id searches under ~/.claude/projects.
  std::string PutClaude(const std::string& id, const std::vector<std::string>& lines) {
    return Put(".claude/projects/-work-site/" + id + ".jsonl", base::Join(lines, "\n") + "\n");
  }
  // The id ends the file name, after the rollout- prefix. The day folder lets two rollouts with a
  // shared ending sit in different folders, as the ambiguous-ending refusal needs.
  std::string PutRollout(const std::string& id, const std::vector<std::string>& lines,
                         const std::string& day = "2026/12/13") {
    return Put(".codex/sessions/" + day + "/rollout-2026-12-13T10-00-00-" + id + ".jsonl",
               base::Join(lines, "\n") + "\n");
  }

  // The command word goes first, then the arguments. The environment is the clean one from Env
  // with HOME set to the current fixture home, plus any extra entries such as QUORVANE_DATA.
  base::RunResult Import(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                         const std::string& word = "import-chat") {
    std::vector<std::string> all = {word};
    all.insert(all.end(), args.begin(), args.end());
    return RunBin(kBin, all, Env(Home(), env));
  }

  // Reads from data when it is given, otherwise from Data(). A missing or unparsable file yields a
  // default Json instead of failing here, so each test decides what that means.
  base::Json Sessions(const std::string& data = "") {
    base::Result<std::string> text = base::ReadFile((data.empty() ? Data() : data) + "/sessions.json");
    if (!text.ok()) return base::Json();
    base::Result<base::Json> doc = base::ParseJSON(*text);
    return doc.ok() ? *doc : base::Json();
  }
  // A missing history file reads as "" and so gives an empty list.
  std::vector<std::string> History(const std::string& key) {
    return SplitLines(base::ReadFile(Data() + "/history-" + key).value_or(""));
  }
  // The error_code overload keeps a missing data folder from throwing; it then gives an empty
  // list, which every refusal case expects.
  std::vector<std::string> HistoryFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Data(), ec)) {
      std::string name = e.path().filename().string();
      if (base::HasPrefix(name, "history-")) out.push_back(name);
    }
    return out;
  }

  std::optional<TempDir> home_;
};

// The main path for a Claude transcript, given by id, by path and through the
// older command word: same output, history and record.
TEST_F(ImportChatTest, ClaudeTranscriptBecomesAChatSession) {
  // Each way pairs a command word with whether the transcript is named by its path or by its id.
  struct Way {
    std::string word;
    bool by_path;
  };
  for (const Way& way : {Way{"import-chat", false}, Way{"import-chat", true}, Way{"import-claude", false}}) {
    SCOPED_TRACE(way.word + (way.by_path ? " by path" : " by id"));
    NewHome();
    std::vector<std::string> lines = {
        R"({"type":"queue-operation","operation":"enqueue","timestamp":"2026-12-13T10:00:00.000Z"})",
        R"({"type":"queue-operation","operation":"dequeue","timestamp":"2026-12-13T10:00:00.001Z"})",
        ClaudeUser("Rename the settings page"),
        ClaudeAssistant("Done: the page is now called Preferences."),
        R"({"type":"result","cwd":"/elsewhere"})",
    };
    // Blank lines and a carriage return before a line feed are not copied.
    std::string path = Put(".claude/projects/-work-site/" + std::string(kKey) + ".jsonl",
                           lines[0] + "\n\n" + lines[1] + "\r\n" + lines[2] + "\n" + lines[3] + "\n\n" + lines[4]);
    // The extra second argument must make no difference: output, history and record are checked
    // exactly as for a single argument.
    base::RunResult r = Import({way.by_path ? path : kKey, "ignored-second-argument"}, {}, way.word);
    std::string history = Data() + "/history-" + kKey;
    EXPECT_EQ(r.err, "");
    // Five lines, because the two blank lines are neither copied nor counted. The cwd stays
    // /work/site; the last record's /elsewhere does not replace it.
    EXPECT_EQ(r.out, "imported 5 lines (claude) into " + history +
                         "\n  name: Rename the settings page\n  cwd:  /work/site\n"
                         "  restart quorvane-host to pick up the new session.\n");
    EXPECT_EQ(r.exit_code, 0);

    // Each copied line is stored as "r:" plus its text, with the carriage return before the line
    // feed stripped. One "s:" ready event closes the history.
    std::vector<std::string> want;
    for (const std::string& l : lines) want.push_back("r:" + l);
    want.push_back(R"(s:{"type":"ready"})");
    EXPECT_EQ(History(kKey), want);
    // The history file is private to its owner, and so is the data folder the command creates.
    EXPECT_EQ(FileMode(history), 0600);
    EXPECT_EQ(FileMode(Data()), 0700);

    // A Claude import uses the transcript id both as the record's id and as its claudeUuid, with
    // no nativeId. activity starts equal to the integer createdAt.
    base::Json rec = Sessions()[kKey];
    EXPECT_EQ(rec["id"], kKey);
    EXPECT_EQ(rec["type"], "chat");
    EXPECT_EQ(rec["name"], "Rename the settings page");
    EXPECT_EQ(rec["cwd"], "/work/site");
    EXPECT_EQ(rec["claudeUuid"], kKey);
    EXPECT_EQ(rec["chatKind"], "claude");
    EXPECT_FALSE(rec.contains("nativeId"));
    EXPECT_TRUE(rec["createdAt"].is_number_integer());
    EXPECT_GT(rec["createdAt"].get<int64_t>(), 1700000000000);
    EXPECT_EQ(rec["activity"], rec["createdAt"]);

    // A second import of the same session refuses to touch the history.
    base::Json before = Sessions();
    // A second import exits with 1 and touches neither the history nor sessions.json.
    base::RunResult again = Import({way.by_path ? path : kKey}, {}, way.word);
    EXPECT_EQ(again.err, "import-chat: " + history + " already exists — refusing to overwrite\n");
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(History(kKey), want);
    EXPECT_EQ(Sessions(), before);
  }
}

// How the session is named and what is copied, one transcript per case.
TEST_F(ImportChatTest, ClaudeNamesAndCopies) {
  // A 100-byte first text gives a 60-byte name, 57 bytes plus "...", while a 60-byte text is kept
  // whole.
  std::string hundred(100, 'x');
  std::string sixty(60, 'y');
  // "é" is two bytes; placed at bytes 56-57 it straddles the 57-byte cut.
  std::string straddle = std::string(56, 'a') + "\xC3\xA9" + std::string(20, 'b');
  // 2 << 20 is 2,097,152 bytes of padding. That stays within the line limit that the 9 MiB refusal
  // case goes past.
  std::string two_mib = R"({"type":"assistant","pad":")" + std::string(2 << 20, 'p') + R"("})";
  struct Case {
    std::string what;
    std::string key;
    std::vector<std::string> lines;
    std::string name;
    std::string cwd;
  };
  // "Imported " followed by the first 8 characters of the key is the name used when no user text
  // qualifies.
  std::vector<Case> cases = {
      {"a first user text beginning with < is skipped", kKey,
       {ClaudeUser("<command-name>/clear</command-name>", ""), ClaudeUser("Rename the settings page")},
       "Rename the settings page", "/work/site"},
      {"100 bytes become 57 and ...", kKey, {ClaudeUser(hundred)}, std::string(57, 'x') + "...", "/work/site"},
      {"60 bytes are kept whole", kKey, {ClaudeUser(sixty)}, sixty, "/work/site"},
      {"a 2-byte character across byte 57 is cut before it", kKey, {ClaudeUser(straddle)},
       std::string(56, 'a') + "...", "/work/site"},
      {"only the first line, trimmed", kKey, {ClaudeUser("  \n Fix the build\nthen ship it ")}, "Fix the build",
       "/work/site"},
      {"no user text", kKey, {ClaudeAssistant("hello"), R"({"type":"user","message":{"content":"   "}})"},
       "Imported 0f3b6c1e", "/work/site"},
      {"text parts of a list; tool results skipped", kKey,
       {R"({"type":"user","cwd":"/w","message":{"content":[{"type":"tool_result","text":"x"},)"
        R"({"type":"text","text":"<ide_opened_file>"},{"type":"text","text":"Add a test"}]}})"},
       "Add a test", "/w"},
      {"non-JSON lines are copied and counted", kKey,
       {"not json at all", "{broken", ClaudeUser("Tidy the README", "/r")}, "Tidy the README", "/r"},
      {"an upper-case key is kept", "0F3B6C1E-8D2A-4C5B-9E7F-1A2B3C4D5E6F", {ClaudeUser("Upper")}, "Upper",
       "/work/site"},
      {"a 2 MiB line is imported", kKey, {two_mib, ClaudeUser("Big")}, "Big", "/work/site"},
  };
  // A fresh HOME for each case keeps an earlier history from triggering the refusal to overwrite.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewHome();
    PutClaude(c.key, c.lines);
    base::RunResult r = Import({c.key});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    // The count equals the number of input lines, so non-JSON lines are counted as well as copied.
    EXPECT_EQ(SplitLines(r.out).at(0), fmt::format("imported {} lines (claude) into {}/history-{}", c.lines.size(),
                                                   Data(), c.key));
    std::vector<std::string> want;
    for (const std::string& l : c.lines) want.push_back("r:" + l);
    want.push_back(R"(s:{"type":"ready"})");
    // Comparing with == inside EXPECT_TRUE prints no diff on failure, which keeps the 2 MiB line
    // out of the log.
    EXPECT_TRUE(History(c.key) == want);
    base::Json rec = Sessions()[c.key];
    EXPECT_EQ(rec["name"], c.name);
    EXPECT_EQ(rec["id"], c.key);
    // value() makes a record without cwd compare as "".
    EXPECT_EQ(rec.value("cwd", ""), c.cwd);
    EXPECT_THAT(r.out, HasSubstr("  name: " + c.name + "\n  cwd:  " + c.cwd + "\n"));
  }
}

// Every way the command refuses; none leaves a history file or a record.
TEST_F(ImportChatTest, RefusalsLeaveNothingBehind) {
  // 9 << 20 is 9,437,184 bytes of padding, past the 8 MiB line limit named in the expected error.
  std::string nine_mib = R"({"type":"assistant","pad":")" + std::string(9 << 20, 'p') + R"("})";
  struct Case {
    std::string what;
    std::function<std::string(ImportChatTest&)> setup;  // returns the argument ("" for none)
    int exit_code;
    std::string err;  // "<home>" and "<arg>" are replaced
  };
  // Only the usage error exits with 2. The empty-file message names the path when the file was
  // found by id, but not when the path was given.
  std::vector<Case> cases = {
      {"no argument", [](ImportChatTest&) { return std::string(); }, 2,
       "usage: quorvane-host import-chat <uuid-or-jsonl>\n"},
      {"unknown id", [](ImportChatTest&) { return std::string("4d1c"); }, 1,
       "import-chat: no jsonl found for \"4d1c\" under ~/.claude/projects or ~/.codex/sessions\n"},
      {"missing path", [](ImportChatTest& t) { return t.Home() + "/gone.jsonl"; }, 1,
       "import-chat: stat <home>/gone.jsonl: No such file or directory\n"},
      {"a name that is not a UUID",
       [](ImportChatTest& t) { return t.Put("notes.jsonl", ClaudeUser("hi") + "\n"); }, 1,
       "import-chat: filename \"notes.jsonl\" is not a UUID\n"},
      {"empty lines only, by id",
       [](ImportChatTest& t) {
         // Two blank lines and a lone carriage return: none of them counts as a line, so the file
         // is refused as empty.
         t.PutClaude(kKey, {"", "", "\r"});
         return std::string(kKey);
       },
       1, std::string("import-chat: empty jsonl file: <home>/.claude/projects/-work-site/") + kKey + ".jsonl\n"},
      {"empty lines only, by path", [](ImportChatTest& t) { return t.PutClaude(kKey, {"", ""}); }, 1,
       "import-chat: empty jsonl file\n"},
      {"no line decodes, by path", [](ImportChatTest& t) { return t.PutClaude(kKey, {"[1]", "\"x\"", "{"}); }, 1,
       "import-chat: empty jsonl file\n"},
      {"a 9 MiB line",
       [&](ImportChatTest& t) {
         t.PutClaude(kKey, {ClaudeUser("first"), nine_mib});
         return std::string(kKey);
       },
       1, "import-chat: read <home>/.claude/projects/-work-site/" + std::string(kKey) +
              ".jsonl: line longer than 8 MiB\n"},
      {"a rollout without response items",
       [](ImportChatTest& t) {
         // The rollout is looked up by the last twelve characters of its id and holds only
         // session_meta.
         t.PutRollout("019b1c2d-0000-7000-8000-00000000aaaa", {CodexMeta("019b1c2d-0000-7000-8000-00000000aaaa")});
         return std::string("00000000aaaa");
       },
       1, "import-chat: rollout has no response_items: <home>/.codex/sessions/2026/12/13/"
          "rollout-2026-12-13T10-00-00-019b1c2d-0000-7000-8000-00000000aaaa.jsonl\n"},
      {"a rollout without session_meta",
       [](ImportChatTest& t) {
         // Messages alone are not enough; without session_meta there is no native id, and the file
         // is refused.
         t.PutRollout("019b1c2d-0000-7000-8000-00000000bbbb",
                      {CodexMessage("user", {"hi"}), CodexMessage("assistant", {"hello"})});
         return std::string("019b1c2d-0000-7000-8000-00000000bbbb");
       },
       1, "import-chat: rollout has no session_meta.payload.id\n"},
      {"an ending shared by two rollouts",
       [](ImportChatTest& t) {
         // Two rollouts in different day folders whose ids both end in "ff", so that ending
         // matches more than one.
         t.PutRollout("019b1c2d-0000-7000-8000-0000000011ff",
                      {CodexMeta("019b1c2d-0000-7000-8000-0000000011ff"), CodexMessage("user", {"a"})});
         t.PutRollout("019b1c2d-0000-7000-8000-0000000022ff",
                      {CodexMeta("019b1c2d-0000-7000-8000-0000000022ff"), CodexMessage("user", {"b"})}, "2026/12/14");
         return std::string("ff");
       },
       1, "import-chat: several rollouts match \"ff\" under ~/.codex/sessions\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewHome();
    std::string arg = c.setup(*this);
    // An empty string from setup means no argument at all, which gives the usage error.
    base::RunResult r = Import(arg.empty() ? std::vector<std::string>{} : std::vector<std::string>{arg});
    std::string err = c.err;
    // Replaces each "<home>" (six characters) with the fixture's HOME, searching again from the
    // start after every replacement.
    for (size_t at; (at = err.find("<home>")) != std::string::npos;) err.replace(at, 6, Home());
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Even after a refusal that comes late, such as the 9 MiB line, no history file and no
    // sessions.json may exist.
    EXPECT_EQ(HistoryFiles(), std::vector<std::string>{});
    EXPECT_FALSE(base::FileExists(Data() + "/sessions.json"));
  }
}

// A session that already has a record gets its history; the record stays as it was.
TEST_F(ImportChatTest, ExistingRecordIsLeftAlone) {
  // An existing record with its own name, model, claudeUuid and speak flag, next to an unrelated
  // terminal record.
  PutClaude(kKey, {ClaudeUser("Rename the settings page"), ClaudeAssistant("ok")});
  std::string sessions =
      std::string("{\"") + kKey + R"(":{"id":")" + kKey +
      R"(","type":"chat","name":"My \"own\" name","cwd":"/x","model":"opus","claudeUuid":"abc",)"
      R"("createdAt":1,"activity":2,"speak":true},)"
      R"("other":{"id":"other","type":"terminal","name":"shell","cwd":"/","createdAt":5,"activity":6}})";
  Put(".quorvane/sessions.json", sessions, 0644);
  base::Json before = Sessions();
  base::RunResult r = Import({kKey});
  EXPECT_EQ(r.err, "");
  // With a record already present, the output has no "(claude)" tag and no name or cwd lines. The
  // old name is shown with its quotes escaped.
  EXPECT_EQ(r.out, "imported 2 lines into " + Data() + "/history-" + kKey +
                       "\n  note: sessions.json already had a record (name=\"My \\\"own\\\" name\") — left it alone\n"
                       "  restart quorvane-host to pick up the new session.\n");
  EXPECT_EQ(r.exit_code, 0);
  // Three lines: two copied lines plus the ready event.
  EXPECT_EQ(History(kKey).size(), 3u);
  // Both records must come through unchanged, the imported session's and the unrelated one.
  EXPECT_EQ(Sessions()[kKey], before[kKey]);
  EXPECT_EQ(Sessions()["other"], before["other"]);
}

// Codex rollouts: the synthetic history each conversation shape gives.
TEST_F(ImportChatTest, CodexRolloutBecomesSyntheticHistory) {
  const std::string id = "019b1c2d-3e4f-7a6b-8c9d-0e1f2a3b4c5d";
  std::string function_call = CodexLine(
      "response_item", {{"type", "function_call"}, {"name", "exec_command"}, {"arguments", R"({"cmd":"ls"})"}});
  // The prompt event that the first real user message becomes; its JSON keys come out in sorted
  // order.
  std::string prompt_ev = R"(s:{"text":"Rename the settings page","type":"prompt"})";
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    int events;
    std::string name;  // "KEY" for the fallback
    std::vector<std::string> history;
  };
  // In the first case, developer messages, environment_context text, event_msg, reasoning,
  // turn_context and non-JSON lines give no events. That leaves 3: prompt, text_delta and done.
  std::vector<Case> cases = {
      {"what codex exec writes",
       {CodexMeta(id),
        CodexMessage("developer", {"<permissions instructions>"}),
        CodexMessage("user", {"<environment_context>\n  <cwd>/work/app</cwd>\n</environment_context>"}),
        CodexLine("event_msg", {{"type", "user_message"}, {"message", "Rename the settings page"}}),
        CodexMessage("user", {"Rename the settings page"}),
        CodexLine("response_item", {{"type", "reasoning"}, {"summary", base::Json::array()}}),
        CodexMessage("assistant", {"Renamed it to Preferences."}),
        CodexLine("turn_context", {{"cwd", "/work/app"}}),
        "not json"},
       3,
       "Rename the settings page",
       {prompt_ev, R"(s:{"content":"Renamed it to Preferences.","type":"text_delta"})", R"(s:{"type":"done"})",
        R"(s:{"type":"ready"})"}},
      {"consecutive replies around a tool call share one done",
       {CodexMeta(id), CodexMessage("user", {"Rename the settings page"}), CodexMessage("assistant", {"Looking."}),
        function_call, CodexMessage("assistant", {" Done. "}), CodexMessage("user", {"Thanks"})},
       5,
       "Rename the settings page",
       {prompt_ev, R"(s:{"content":"Looking.","type":"text_delta"})",
        R"(s:{"content":" Done. ","type":"text_delta"})", R"(s:{"type":"done"})",
        R"(s:{"text":"Thanks","type":"prompt"})", R"(s:{"type":"ready"})"}},
      {"a rollout ending on a user message",
       {CodexMeta(id), CodexMessage("user", {"Rename the settings page"})},
       1,
       "Rename the settings page",
       {prompt_ev, R"(s:{"type":"ready"})"}},
      {"input parts joined then trimmed; host instructions skipped",
       {CodexMeta(id), CodexMessage("user", {"You are running inside a quorvane host. Be brief."}),
        CodexMessage("user", {"  Rename the ", "settings page \n"}), CodexMessage("assistant", {""})},
       1,
       "Rename the settings page",
       {prompt_ev, R"(s:{"type":"ready"})"}},
      {"only synthetic user text",
       {CodexMeta(id), CodexMessage("user", {"<user_instructions>x</user_instructions>"}),
        CodexMessage("assistant", {"a <b> & c"})},
       2,
       "KEY",
       {R"(s:{"content":"a \u003cb\u003e \u0026 c","type":"text_delta"})", R"(s:{"type":"done"})",
        R"(s:{"type":"ready"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewHome();
    PutRollout(id, c.lines);
    base::RunResult r = Import({id});
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.exit_code, 0);
    std::vector<std::string> out = SplitLines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.out;
    // Codex imports count "events" written, not "lines" read; the message is checked only up to
    // the new key.
    std::string prefix = fmt::format("imported {} events (codex) into {}/history-", c.events, Data());
    ASSERT_TRUE(base::HasPrefix(out[0], prefix)) << out[0];
    // The key is new for each import and is not the native id, so it is read back from the output.
    std::string key = out[0].substr(prefix.size());
    // The key must be a lower-case version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_THAT(key, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // "KEY" marks the case where no user text qualifies, so the name falls back to the first 8
    // characters of the new key.
    std::string name = c.name == "KEY" ? "Imported " + key.substr(0, 8) : c.name;
    // The Codex summary aligns its labels to the width of "native:", unlike the Claude summary.
    EXPECT_EQ(out[1], "  name:   " + name);
    EXPECT_EQ(out[2], "  cwd:    /work/app");
    EXPECT_EQ(out[3], "  native: " + id);
    EXPECT_EQ(out[4], "  restart quorvane-host to pick up the new session.");
    EXPECT_EQ(History(key), c.history);
    EXPECT_EQ(FileMode(Data() + "/history-" + key), 0600);
    base::Json rec = Sessions()[key];
    // claudeUuid holds the new key and nativeId the rollout id. createdAt is copied from the
    // record itself, so the check covers only its presence and that activity equals it.
    EXPECT_EQ(rec, (base::Json{{"id", key},
                               {"type", "chat"},
                               {"name", name},
                               {"cwd", "/work/app"},
                               {"claudeUuid", key},
                               {"nativeId", id},
                               {"chatKind", "codex"},
                               {"createdAt", rec["createdAt"]},
                               {"activity", rec["createdAt"]}}));
  }
}

// A rollout is found by its whole id and by a unique trailing part; every
// import makes a new session with the same native id. An id that names both a
// Claude transcript and a rollout imports the Claude one.
TEST_F(ImportChatTest, CodexFoundByIdOrEndingEachImportANewSession) {
  const std::string id = "019b1c2d-3e4f-7a6b-8c9d-0e1f2a3b4c5d";
  PutRollout(id, {CodexMeta(id), CodexMessage("user", {"Rename the settings page"})});
  // A second rollout that shares the first id's beginning but not its ending, so "4c5d" and
  // "0e1f2a3b4c5d" still match only one file.
  PutRollout("019b1c2d-3e4f-7a6b-8c9d-99999999999a",
             {CodexMeta("019b1c2d-3e4f-7a6b-8c9d-99999999999a"), CodexMessage("user", {"other"})});
  std::set<std::string> keys;
  // The whole id, its last twelve characters and its last four characters all find the same
  // rollout.
  for (const std::string& arg : {id, std::string("0e1f2a3b4c5d"), std::string("4c5d")}) {
    SCOPED_TRACE(arg);
    base::RunResult r = Import({arg});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("  native: " + id + "\n"));
  }
  base::Json sessions = Sessions();
  // Three imports of one rollout give three records, one per new key, and all of them share the
  // same nativeId.
  ASSERT_EQ(sessions.size(), 3u);
  for (const auto& [key, rec] : sessions.items()) {
    EXPECT_EQ(rec["nativeId"], id);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 3u);

  // kKey names both a rollout and a Claude transcript here; the Claude one is imported, so its
  // name comes from "claude side".
  NewHome();
  PutRollout(kKey, {CodexMeta(kKey), CodexMessage("user", {"codex side"})});
  PutClaude(kKey, {ClaudeUser("claude side")});
  base::RunResult r = Import({kKey});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("(claude)"));
  EXPECT_EQ(Sessions()[kKey]["name"], "claude side");
}

// The data folder comes from QUORVANE_DATA; sessions.json that cannot be read
// is kept aside and a new table started; a save that fails keeps the history.
TEST_F(ImportChatTest, SessionsFileTroubles) {
  // A data folder away from the default, picked up through QUORVANE_DATA.
  std::string data = Home() + "/elsewhere/data";
  PutClaude(kKey, {ClaudeUser("Rename the settings page")});
  // Truncated JSON, so the existing sessions.json cannot be parsed.
  Put("elsewhere/data/sessions.json", "{\"half\": ", 0644);
  base::RunResult r = Import({kKey}, {{"QUORVANE_DATA", data}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("sessions.json was unreadable"));
  EXPECT_THAT(r.err, HasSubstr("kept it as " + data + "/sessions.json.corrupt-"));
  // The new table holds only the imported record; the unreadable file was kept aside under a
  // .corrupt- name.
  EXPECT_EQ(Sessions(data).size(), 1u);
  EXPECT_EQ(Sessions(data)[kKey]["name"], "Rename the settings page");
  EXPECT_TRUE(base::FileExists(data + "/history-" + kKey));
  // The default ~/.quorvane must not be created while QUORVANE_DATA points elsewhere.
  EXPECT_FALSE(base::FileExists(Data()));

  NewHome();
  PutClaude(kKey, {ClaudeUser("Rename the settings page")});
  // A folder in the place of sessions.json makes the save fail after the history has been written.
  ASSERT_FALSE(base::MakeDirs(Data() + "/sessions.json", 0755));
  r = Import({kKey});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(base::HasPrefix(r.err, "import-chat: save sessions.json: ")) << r.err;
  // The history stays: one copied line plus the ready event.
  EXPECT_EQ(History(kKey).size(), 2u);
  // A retry is then refused because the history already exists, so the failed save cannot be
  // completed by importing again.
  r = Import({kKey});
  EXPECT_EQ(r.err, "import-chat: " + Data() + "/history-" + kKey + " already exists — refusing to overwrite\n");
  EXPECT_EQ(r.exit_code, 1);
}

// Imports running at the same time each add their record: the load-modify-save
// of sessions.json is one locked step.
TEST_F(ImportChatTest, ConcurrentImportsKeepEveryRecord) {
  const std::string id = "019b1c2d-3e4f-7a6b-8c9d-0e1f2a3b4c5d";
  PutRollout(id, {CodexMeta(id), CodexMessage("user", {"Rename the settings page"})});
  std::vector<base::Child> children;
  // Twelve processes import the same rollout at once. Each Codex import makes a new key, so all
  // twelve records must survive the overlapping saves.
  for (int i = 0; i < 12; ++i) {
    base::SpawnOptions opts;
    opts.argv = {kBin, "import-chat", id};
    opts.env = Env(Home());
    // Only stdout is discarded; stderr is left as the spawn options set it by default.
    opts.stdout_mode = base::StdioMode::kNull;
    base::Result<base::Child> c = base::Spawn(opts);
    ASSERT_TRUE(c.ok()) << c.error().message();
    children.push_back(*c);
  }
  for (const base::Child& c : children) EXPECT_EQ(base::WaitExit(c.pid), 0);
  // The count reaches twelve only if no process saved over a table that another had changed in the
  // meantime.
  EXPECT_EQ(Sessions().size(), 12u);
}

}  // namespace
}  // namespace app
