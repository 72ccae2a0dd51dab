// Codex, Gemini CLI and Copilot CLI of the pinned versions in terminal
// sessions: each starts in the session's pseudo-terminal with the command
// line and environment the host builds, shows its interface, and answers a
// prompt typed into the terminal from the stand-in model service.
#include <algorithm>
#include <functional>

#include "base/files.h"
#include "base/strings.h"
#include "agent_chat.h"

namespace sessiontest {
namespace {

namespace fs = std::filesystem;

class RealAgentTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (!testsupport::AgentsUnavailable().empty()) return;
    const base::Json scenario = base::Json::parse(
        R"({"turns": [{"when": "greet me", "replies": [{"text": ["Stand-in ", "says ", "hello."]}]}]})");
    standin_ = StartAgentStandin(scenario, root_ + "/standin", home_);
    ASSERT_TRUE(standin_);
    setenv("PATH", (testsupport::AgentsDir() + "/node_modules/.bin:/usr/bin:/bin").c_str(), 1);
    // The agents date their files by the real clock.
    clock_.SetWall(std::chrono::system_clock::now());
    mgr_ = session::Manager::New(store_,
                                 {{"codex", testsupport::AgentBin("codex")},
                                  {"gemini", testsupport::AgentBin("gemini")},
                                  {"copilot", testsupport::AgentBin("copilot")}},
                                 "/bin/sh", 120, 40, &clock_);
  }
  void TearDown() override {
    for (auto& s : started_) s->KillPTY();
    testsupport::KillProcessesUnder(root_);
    SessionTest::TearDown();
    standin_.reset();
  }

  // The screen as a client decodes it from a full frame.
  static std::string FrameText(const session::SessionPtr& s) {
    auto f = s->RequestSnapshot(true);
    if (!f) return "";
    auto back = terminal::DecodeFrame(terminal::EncodeFrame(*f));
    if (!back.ok()) return "";
    std::string text;
    for (const auto& row : back->DirtyRows) text += Trim(terminal::RowText(row)) + "\n";
    return text;
  }

  // Drives the session like a user until `done` holds for the decoded
  // screen: answers a folder-trust question with its first choice, types
  // the prompt once the input line is there, and sends it once it shows.
  bool Drive(const session::SessionPtr& s, const std::string& ready, const std::string& reply,
             std::string* last) {
    bool trusted = false, typed = false, sent = false;
    int same = 0;  // polls the screen has not changed (keys go to an idle interface)
    auto until = std::chrono::steady_clock::now() + 150s;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      const std::string text = FrameText(s);
      same = text == *last ? same + 1 : 0;
      *last = text;
      if (text.find(reply) != std::string::npos) return true;
      if (same < 10) continue;
      const bool trust_question = text.find("Do you trust the files in this folder?") != std::string::npos;
      if (trust_question && !trusted) {
        EXPECT_TRUE(s->WritePTY("\r").ok());
        trusted = true;
      } else if (!trust_question && !typed && text.find(ready) != std::string::npos) {
        EXPECT_TRUE(s->WritePTY("greet me").ok());
        typed = true;
      } else if (typed && !sent && text.find("greet me") != std::string::npos) {
        EXPECT_TRUE(s->WritePTY("\r").ok());
        sent = true;
      }
    }
    return false;
  }

  std::unique_ptr<testsupport::ModelStandin> standin_;
};

TEST_F(RealAgentTest, EachAgentAnswersAPromptInItsTerminal) {
  QV_REQUIRE_AGENTS();
  struct Case {
    std::string type;
    std::string banner;  // on the decoded frames once the agent runs
    std::string ready;   // its input line is there
    std::string model_path;
  } cases[] = {
      {"codex", "OpenAI Codex (v0.169.0)", "Ask Codex to do anything", "/v1/responses"},
      {"gemini", "Gemini CLI v0.61.0", "Type your message", ":streamGenerateContent"},
      {"copilot", "Copilot v1.0.102", "/ commands", "/v1/messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string dir = root_ + "/work-" + c.type;
    fs::create_directories(dir);
    // A folder the user trusted in Gemini before (its own trust question
    // restarts the CLI).
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.gemini/trustedFolders.json",
                                       base::Marshal({{dir, "TRUST_FOLDER"}}), 0644));
    session::CreateOpts o;
    o.Type = c.type;
    o.CWD = dir;
    auto s = Create(o);
    ASSERT_TRUE(s);
    std::string last;
    EXPECT_TRUE(Drive(s, c.ready, "Stand-in says hello.", &last)) << last;
    EXPECT_NE(last.find(c.banner), std::string::npos) << last;
    bool asked = false, instructed = false;
    for (const auto& req : standin_->Requests()) {
      const std::string body = req["body"].dump();
      if (!base::HasSuffix(req.value("path", ""), c.model_path) || body.find("greet me") == std::string::npos) {
        continue;
      }
      asked = true;
      if (body.find("You are running inside a quorvane host") != std::string::npos) instructed = true;
    }
    EXPECT_TRUE(asked);
    // The host's instruction text reached the model: Codex through
    // model_instructions_file, Gemini through GEMINI_SYSTEM_MD, Copilot
    // through its instructions folder.
    EXPECT_TRUE(instructed);

    // What the agent calls the conversation, from its own files: Codex's
    // rollout id, Gemini's chat id, Copilot's first prompt as the name.
    auto learned = [&] {
      const session::Meta m = s->GetMeta();
      return c.type == "copilot" ? m.Name == "greet me" : !m.NativeID.empty();
    };
    for (int i = 0; i < 100 && !learned(); ++i) {
      clock_.Advance(2s);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(learned()) << s->GetMeta().Name;
    const session::Meta m = s->GetMeta();
    const store::SessionRecord rec = store_->LoadSessions()[m.ClaudeUUID];
    if (c.type == "codex") {
      bool found = false;
      for (const auto& e : fs::recursive_directory_iterator(home_ + "/.codex/sessions")) {
        const std::string name = e.path().filename().string();
        found |= base::HasPrefix(name, "rollout-") && name.find(m.NativeID + ".jsonl") != std::string::npos;
      }
      EXPECT_TRUE(found) << m.NativeID;
      EXPECT_EQ(rec.NativeID, m.NativeID);
    } else if (c.type == "gemini") {
      bool found = false;
      for (const auto& e : fs::recursive_directory_iterator(home_ + "/.gemini/tmp")) {
        const std::string name = e.path().filename().string();
        if (!base::HasPrefix(name, "session-")) continue;
        auto text = base::ReadFile(e.path().string());
        found |= text.ok() && text->find(m.NativeID) != std::string::npos;
      }
      EXPECT_TRUE(found) << m.NativeID;
      EXPECT_EQ(rec.NativeID, m.NativeID);
    } else {
      EXPECT_EQ(rec.Name, "greet me");
    }
    s->KillPTY();
    s->WaitEnded(10s);
  }
}

}  // namespace
}  // namespace sessiontest
