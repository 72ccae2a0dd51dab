// Session operations on the control channel and the terminal channel,
// through the router, over recorded channels and real shells.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <stop_token>
#include <thread>

#include "base/strings.h"
#include "datachannel/speech_ops.h"
#include "harness.h"
#include "support/fake_rtc.h"

namespace sessionchan {
namespace {

using datachannel::Encode;
using testsupport::FakeRtc;

// One decoded message sent to the device: its type byte, session id and payload.
struct Got {
  uint8_t type;
  uint16_t sid;
  std::string payload;
};

class Client {
 public:
  // Both channels are registered with the router under the same device id and only then opened.
  Client(Daemon& d, std::shared_ptr<FakeRtc> rtc, const std::string& id) : rtc_(std::move(rtc)) {
    control = rtc_->NewChannel("control");
    terminal = rtc_->NewChannel("terminal");
    d.router->HandleDataChannel(id, control);
    d.router->HandleDataChannel(id, terminal);
    rtc_->Open(*control);
    rtc_->Open(*terminal);
  }
  // The device goes: its channels close, so their handlers end before the
  // daemon does.
  ~Client() {
    rtc_->CloseChannel(*control);
    rtc_->CloseChannel(*terminal);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Delivers a message to the daemon as if the device had sent it on the control channel.
  void Control(uint8_t type, uint16_t sid, std::string_view payload = "") {
    rtc_->Deliver(*control, Encode(type, sid, 0, payload));
  }
  void Terminal(uint8_t type, uint16_t sid, std::string_view payload) {
    rtc_->Deliver(*terminal, Encode(type, sid, 0, payload));
  }
  // Decodes everything the daemon has sent on dc so far, each time it is called. Messages that
  // don't decode are dropped, and `from` indices given to Wait count positions in this decoded
  // list.
  std::vector<Got> Sent(const rtc::DataChannel& dc) {
    std::vector<Got> out;
    for (const auto& m : rtc_->Sent(dc)) {
      const std::string raw = m.Str();
      auto f = datachannel::Decode(raw);
      if (f) out.push_back({f->type, f->session_id, std::string(f->payload)});
    }
    return out;
  }
  // The first message on dc from index `from` on that satisfies pred.
  template <typename Pred>
  std::optional<Got> Wait(const rtc::DataChannel& dc, Pred pred, size_t from = 0,
                          std::chrono::milliseconds timeout = 10s) {
    // Polls every 10 ms until the deadline. Each pass rescans from `from`, so the earliest match
    // is returned, not the newest. Tests pass the Sent size taken before a request to skip replies
    // to earlier ones.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = Sent(dc);
      for (size_t i = from; i < all.size(); ++i) {
        if (pred(all[i])) return all[i];
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::optional<Got> WaitType(const rtc::DataChannel& dc, uint8_t type, size_t from = 0) {
    return Wait(dc, [type](const Got& g) { return g.type == type; }, from);
  }
  // A screen frame showing `text` on one of its rows.
  std::optional<terminal::Frame> WaitScreen(const std::string& text, size_t from = 0) {
    // Only 0x05 messages whose payload decodes to a frame with a row containing `text` match. The
    // matching frame is kept in `hit`, since Wait returns the raw message.
    std::optional<terminal::Frame> hit;
    Wait(
        *terminal,
        [&](const Got& g) {
          if (g.type != 0x05) return false;
          auto f = terminal::DecodeFrame(g.payload);
          if (!f.ok() || !HasRow(*f, text)) return false;
          hit = *f;
          return true;
        },
        from);
    return hit;
  }

  std::shared_ptr<rtc::DataChannel> control, terminal;

 private:
  std::shared_ptr<FakeRtc> rtc_;
};

class ChannelTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so rtc_ exists before backend_ is built from it. d_
  // comes last, so it is destroyed first.
  std::shared_ptr<FakeRtc> rtc_ = FakeRtc::Make();
  testsupport::ScopedEngine backend_{rtc_};
  Daemon d_;
};

base::Json JsonOf(const Got& g) {
  // A payload that isn't JSON fails the current test but returns an empty Json, so the checks that
  // follow still run.
  auto j = base::ParseJSON(g.payload);
  EXPECT_TRUE(j.ok()) << g.payload;
  return j.ok() ? *j : base::Json();
}

TEST_F(ChannelTest, ListCreateAttachTypeAndSee) {
  Client c(d_, rtc_, "phone");
  // A 0x24 with session 0 is answered with 0x10. With no sessions yet, its payload is the text
  // "null".
  c.Control(0x24, 0);
  auto list = c.WaitType(*c.control, 0x10);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->payload, "null");

  // A create request with type "shell". The reply is 0x12, whose sid is the new session's id.
  c.Control(0x11, 0, R"({"type":"shell","name":"work"})");
  auto created = c.WaitType(*c.control, 0x12);
  ASSERT_TRUE(created);
  auto j = JsonOf(*created);
  const uint16_t sid = created->sid;
  EXPECT_EQ(j["id"], sid);
  EXPECT_EQ(j["name"], "work");
  EXPECT_EQ(j["type"], "shell");
  // A key of 36 characters is generated for a shell as well.
  EXPECT_EQ(j["claudeUuid"].get<std::string>().size(), 36u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The reply's keys are checked in order, so the field order of the create record is part of what
  // is tested.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "cwd", "type", "claudeUuid", "activity"}));

  // Attaching (0x15) is acknowledged with a 0x15 that has an empty payload.
  c.Control(0x15, sid);
  auto ack = c.WaitType(*c.control, 0x15);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->sid, sid);
  EXPECT_EQ(ack->payload, "");
  // The snapshot went out on the terminal channel before the acknowledgement.
  auto snap = c.WaitType(*c.terminal, 0x05);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->sid, sid);

  // Resizing to 100 columns before typing means the frame that shows "hi" is drawn at that width.
  c.Control(0x20, sid, R"({"cols":100,"rows":30})");
  c.Terminal(0x02, sid, "echo hi\r");
  auto f = c.WaitScreen("hi");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cols, 100);

  // The live session is listed once, with its state.
  c.Control(0x24, 0);
  // The earlier "null" list is still in Sent and Wait starts at index 0, so this waits for a list
  // that is not "null".
  auto again = c.Wait(*c.control, [](const Got& g) { return g.type == 0x10 && g.payload != "null"; });
  ASSERT_TRUE(again);
  auto arr = JsonOf(*again);
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0]["id"], sid);
  EXPECT_EQ(arr[0]["state"], "running");
  EXPECT_EQ(arr[0]["running"], true);
}

TEST_F(ChannelTest, UnknownSessionsAndBadRequests) {
  std::vector<std::string> lines;
  std::mutex mu;
  // Every log line is captured under mu, because the daemon's threads log while the test runs.
  base::SetLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(l);
  });
  Client c(d_, rtc_, "phone");
  c.Control(0x15, 7);
  auto err = c.WaitType(*c.control, 0xFF);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sid, 7);
  // An unknown session id comes back as error 0xFF with code 1, echoed on the sid that was asked
  // about.
  EXPECT_EQ(err->payload, R"({"code":1,"message":"session not found"})");
  c.Control(0x11, 0, "not json");
  // A create whose payload is not JSON is refused on sid 0, with a message that starts with the
  // given prefix.
  auto bad = c.Wait(*c.control, [](const Got& g) { return g.type == 0xFF && g.sid == 0; });
  ASSERT_TRUE(bad);
  EXPECT_EQ(JsonOf(*bad)["message"].get<std::string>().rfind("invalid create options: ", 0), 0u);
  c.Control(0x11, 0, R"({"resume":"../etc"})");
  auto bad_key = c.Wait(*c.control, [](const Got& g) {
    return g.type == 0xFF && g.payload.find("resume") != std::string::npos;
  });
  ASSERT_TRUE(bad_key);

  // Terminal channel: short frame, input and scrollback for no session.
  rtc_->Deliver(*c.terminal, std::string("\x02\x00", 2));
  c.Terminal(0x02, 9, "ab");
  c.Terminal(0x06, 9, std::string("\x00\x00\x00\x0a", 4));
  c.Control(0xFE, 0, "");  // ping: echoed once the worker ran
  // Gives the handlers time to log before the sink is removed. The sink is dropped before mu is
  // taken, so no more lines are appended while they are searched.
  std::this_thread::sleep_for(200ms);
  base::SetLogSink(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  auto has = [&](const std::string& part) {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("control: attach session 7 not found for phone"));
  EXPECT_TRUE(has("terminal: decode error from phone: message too short"));
  EXPECT_TRUE(has("terminal: input sid=9 SESSION NOT FOUND"));
  // Neither the input nor the 0x06 request for a missing session produced any reply on the
  // terminal channel.
  EXPECT_TRUE(c.Sent(*c.terminal).empty());  // no scrollback reply
}

// What a client may not make the host do or store: a type the host does not
// know is refused and never stored; names are capped and lose control bytes
// before they are stored or listed.
TEST_F(ChannelTest, StrictCreateAndRename) {
  Client c(d_, rtc_, "phone");
  // Each refused type differs from an accepted one only by path, case, a trailing space or an
  // escape sequence, so the type must match exactly.
  for (const std::string type : {"../../bin/sh", "/bin/sh", "bash", "SHELL", "shell ", "sh\x1b[0m"}) {
    base::Json req = {{"type", type}};
    // Taken per request, so each error found belongs to the create just sent.
    const size_t from = c.Sent(*c.control).size();
    c.Control(0x11, 0, base::Marshal(req));
    // Waits for either the error or a 0x12, so an accepted create fails the expectation instead of
    // timing out.
    auto err = c.Wait(*c.control, [](const Got& g) { return g.type == 0xFF || g.type == 0x12; }, from);
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err->type, 0xFF) << type;
    std::string want = "invalid create options: unknown session type " + base::Quote(type);
    EXPECT_EQ(JsonOf(*err)["message"], want) << type;
  }
  // Neither the live list nor the store holds a session after the refusals.
  EXPECT_TRUE(d_.mgr->List().empty());
  EXPECT_TRUE(d_.mgr->Store().LoadSessions().empty());

  auto s = d_.mgr->Create({});
  ASSERT_TRUE(s.ok());
  const uint16_t sid = (*s)->ID;
  // The store's session records are looked up by this key below.
  const std::string key = (*s)->GetMeta().ClaudeUUID;
  struct Case {
    std::string sent, stored;
  } cases[] = {
      {std::string(60 * 1024, 'n'), std::string(256, 'n')},
      // A character cut by the cap goes whole.
      {std::string(255, 'a') + "\xc3\xa9zzz", std::string(255, 'a')},
      {"ev\x1b]0;pwned\x07il\x1b[2J", "ev]0;pwnedil[2J"},
      {std::string("nu\0l", 4) + "\r\nx\x7f\xc2\x9by", "nulxy"},
      {"  caf\xc3\xa9 \xe4\xb8\xad  ", "caf\xc3\xa9 \xe4\xb8\xad"},
  };
  for (const auto& cs : cases) {
    base::Json req = {{"name", cs.sent}};
    c.Control(0x26, sid, base::Marshal(req));
    // The session takes the name first and writes its record after.
    for (int i = 0; i < 500 && ((*s)->GetMeta().Name != cs.stored ||
                                d_.mgr->Store().LoadSessions()[key].Name != cs.stored);
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ((*s)->GetMeta().Name, cs.stored);
    EXPECT_EQ(d_.mgr->Store().LoadSessions()[key].Name, cs.stored);
  }
  // A name that is nothing but control characters leaves the name as it was.
  c.Control(0x26, sid, R"({"name":"\u0001\u0002\u001b"})");
  // Only the later rename is waited for, and the name then shows "after".
  c.Control(0x26, sid, R"({"name":"after"})");
  for (int i = 0; i < 500 && (*s)->GetMeta().Name != "after"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*s)->GetMeta().Name, "after");
  // A create request's name is cleaned the same way.
  base::Json req = {{"name", "new\x1b[31mname\n"}};
  const size_t from = c.Sent(*c.control).size();
  c.Control(0x11, 0, base::Marshal(req));
  auto made = c.WaitType(*c.control, 0x12, from);
  ASSERT_TRUE(made);
  auto created = d_.mgr->Get(made->sid);
  ASSERT_TRUE(created);
  // The escape and the trailing newline are removed, and the bracketed text after the escape
  // stays.
  EXPECT_EQ(created->GetMeta().Name, "new[31mname");
}

TEST_F(ChannelTest, InputLogsLengthsNeverKeystrokesAndScrollbackReplies) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::SetLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(l);
  });
  Client c(d_, rtc_, "phone");
  auto s = d_.mgr->Create({});
  ASSERT_TRUE(s.ok());
  const uint16_t sid = (*s)->ID;
  // The typed text is 4 bytes, which the log must show as len=4.
  c.Terminal(0x02, sid, "pw1\r");
  c.Terminal(0x02, sid, "seq 1 60\r");
  c.Terminal(0x06, sid, std::string("\x00\x00\x00\x05", 4));
  auto reply = c.WaitType(*c.terminal, 0x07);
  ASSERT_TRUE(reply);
  auto sd = terminal::DecodeScrollData(reply->payload);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->StartLine, 0);
  base::SetLogSink(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  bool len_line = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("pw1"), std::string::npos) << l;
    // Neither the typed text nor the decimal byte codes of "pw" may appear in any log line.
    EXPECT_EQ(l.find("112, 119"), std::string::npos) << l;
    len_line = len_line || l.find("terminal: input sid=" + std::to_string(sid) + " len=4") != std::string::npos;
  }
  EXPECT_TRUE(len_line);
}

TEST_F(ChannelTest, TwoClientsGetFramesOfTheSmallerSize) {
  Client a(d_, rtc_, "phone");
  Client b(d_, rtc_, "tablet");
  auto s = d_.mgr->Create({});
  ASSERT_TRUE(s.ok());
  const uint16_t sid = (*s)->ID;
  a.Control(0x15, sid);
  b.Control(0x15, sid);
  ASSERT_TRUE(a.WaitType(*a.control, 0x15));
  ASSERT_TRUE(b.WaitType(*b.control, 0x15));
  // Each dimension takes the smaller of the two clients: cols min(120, 80) = 80 and rows min(40,
  // 60) = 40.
  a.Control(0x20, sid, R"({"cols":120,"rows":40})");
  b.Control(0x20, sid, R"({"cols":80,"rows":60})");
  // Taken after both resizes, so only frames drawn after the input are searched.
  const size_t from_a = a.Sent(*a.terminal).size();
  const size_t from_b = b.Sent(*b.terminal).size();
  a.Terminal(0x02, sid, "echo both\r");
  for (Client* c : {&a, &b}) {
    auto f = c->WaitScreen("both", c == &a ? from_a : from_b);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Cols, 80);
    EXPECT_EQ(f->Rows, 40);
  }
  // Detaching the smaller client grows the session.
  b.Control(0x16, sid);
  // With only the 120x40 client left, the pty grows back to 120x40. Rows and columns are each
  // polled for up to 5 s.
  for (int i = 0; i < 500 && (*s)->PtyRows() != 40; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && (*s)->PtyCols() != 120; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*s)->PtyCols(), 120);
  // A client whose connection ended is detached everywhere.
  d_.router->HandleDisconnect("phone");
  // Checked at once, with no wait, after the disconnect of the last attached client.
  EXPECT_EQ((*s)->ClientCount(), 0u);
}

TEST_F(ChannelTest, HideUnhideRenameBrowseAndPromptResponse) {
  Client c(d_, rtc_, "phone");
  auto s = d_.mgr->Create({});
  ASSERT_TRUE(s.ok());
  const uint16_t sid = (*s)->ID;
  const std::string key = (*s)->GetMeta().ClaudeUUID;
  // A stored session that is not live, then hidden: listed as deleted.
  d_.mgr->RecordSession(std::make_shared<session::Session>(
      900, session::Meta{"shell", "old", "/", "", "", "", "", "", "stored-key"}));
  c.Control(0x25, 0, R"({"claudeUuid":"stored-key"})");
  auto list = c.WaitType(*c.control, 0x10);
  ASSERT_TRUE(list);
  auto arr = JsonOf(*list);
  // The live session comes first and the stored one second, so arr[1] is the hidden one.
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[1]["state"], "deleted");
  EXPECT_TRUE(arr[1].contains("deletedAt"));
  // An empty key produces no list. That is why the next Wait starts after the messages already
  // sent.
  c.Control(0x25, 0, R"({"claudeUuid":""})");  // nothing, no list
  c.Control(0x27, 0, R"({"claudeUuid":"stored-key"})");
  auto list2 = c.Wait(*c.control, [](const Got& g) { return g.type == 0x10; }, c.Sent(*c.control).size());
  ASSERT_TRUE(list2);
  EXPECT_EQ(JsonOf(*list2)[1]["state"], "stopped");

  c.Control(0x26, sid, R"({"name":"renamed"})");
  c.Control(0x30, 0, R"({"path":""})");
  auto folders = c.WaitType(*c.control, 0x31);
  ASSERT_TRUE(folders);
  // An empty path lists the home folder, which is under d_.root and has no subfolders, so "dirs"
  // is null.
  EXPECT_EQ(JsonOf(*folders)["path"], d_.root + "/home");
  EXPECT_TRUE(JsonOf(*folders)["dirs"].is_null());
  c.Control(0x30, 0, R"({"path":"/nonexistent-folder"})");
  auto berr = c.Wait(*c.control, [](const Got& g) {
    return g.type == 0xFF && g.payload.find("browse: ") != std::string::npos;
  });
  ASSERT_TRUE(berr);
  EXPECT_EQ((*s)->GetMeta().Name, "renamed");
  EXPECT_EQ(d_.mgr->Store().LoadSessions()[key].Name, "renamed");

  c.Control(0x15, sid);
  // The "key" text of a 0x22 is typed into the attached session, which then echoes it on screen.
  c.Control(0x22, sid, R"({"key":"echo answered\r"})");
  ASSERT_TRUE(c.WaitScreen("answered"));
}

TEST_F(ChannelTest, RestartOfAShellKillsItAndCreatesANewOne) {
  Client c(d_, rtc_, "phone");
  auto s = d_.mgr->Create({});
  ASSERT_TRUE(s.ok());
  const uint16_t old_id = (*s)->ID;
  const std::string old_key = (*s)->GetMeta().ClaudeUUID;
  // For a shell, 0x14 on its id ends it and creates a new session with a new id. The reply comes
  // as a create record, 0x12.
  c.Control(0x14, old_id, "");
  auto created = c.WaitType(*c.control, 0x12);
  ASSERT_TRUE(created);
  EXPECT_NE(created->sid, old_id);
  auto j = JsonOf(*created);
  EXPECT_EQ(j["id"], created->sid);
  EXPECT_NE(j["claudeUuid"], old_key);  // a shell gets a new key
  EXPECT_FALSE(j.contains("activity"));
  EXPECT_TRUE((*s)->WaitEnded(10s));
  // The old session ends in state "stopped".
  EXPECT_EQ((*s)->GetMeta().State, "stopped");
  c.Control(0x14, 31000, "");
  auto err = c.Wait(*c.control, [](const Got& g) { return g.type == 0xFF && g.sid == 31000; });
  ASSERT_TRUE(err);
  EXPECT_EQ(JsonOf(*err)["message"], "session not found");
}

TEST_F(ChannelTest, ChatCommandsAndLiveSettings) {
  // A Claude chat run by the scripted imitation.
  const std::string log = d_.root + "/imit";
  // The imitation script writes what it reads on stdin to this path plus ".stdin", which the test
  // reads later.
  setenv("QV_IMITATION_LOG", log.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  d_.mgr->SetAIBins({{"claude", std::string(QV_SOURCE_DIR) + "/tests/support/claude_imitation.py"}});
  session::CreateOpts o;
  o.Type = session::kTypeChat;
  o.ChatKind = "claude";
  o.PermissionMode = "full-auto";
  auto s = d_.mgr->Create(o);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const uint16_t sid = (*s)->ID;
  Client c(d_, rtc_, "phone");
  c.Control(0x15, sid);
  // Waits for chat_sync on the terminal channel after attaching, then for up to 10 s for the chat
  // process to be live.
  ASSERT_TRUE(c.Wait(*c.terminal, [](const Got& g) { return g.payload.find("chat_sync") != std::string::npos; }));
  for (int i = 0; i < 1000 && !(*s)->HasLiveChatProcess(); ++i) std::this_thread::sleep_for(10ms);

  // A command frame: the name is taken as it stands.
  size_t from = c.Sent(*c.terminal).size();
  c.Terminal(0x0f, sid, R"({"command":"/compact"})");
  auto err = c.Wait(*c.terminal, [](const Got& g) { return g.type == 0x08 && g.payload.find("error") != std::string::npos; }, from);
  ASSERT_TRUE(err);
  // The command is given a leading slash as it stands, so "/compact" becomes "//compact" and is
  // unknown.
  EXPECT_EQ(JsonOf(*err)["message"], "unknown command: //compact");
  ASSERT_TRUE(c.Wait(*c.terminal, [](const Got& g) { return g.payload.find(R"("type":"ready")") != std::string::npos; }, from));

  // Live settings: told to the agent, stored, and the record comes back.
  from = c.Sent(*c.control).size();
  // On a chat, 0x14 carries settings, and the reply is a 0x14 record on the same sid.
  c.Control(0x14, sid, R"({"permissionMode":"auto-edit","effort":"high"})");
  auto rec = c.Wait(*c.control, [sid](const Got& g) { return g.type == 0x14 && g.sid == sid; }, from);
  ASSERT_TRUE(rec);
  auto j = JsonOf(*rec);
  EXPECT_EQ(j["permissionMode"], "auto-edit");
  EXPECT_EQ(j["effort"], "high");
  EXPECT_EQ(j["claudeUuid"], (*s)->GetMeta().ClaudeUUID);
  auto settings = d_.mgr->Store().LoadSettings();
  // Settings are stored under the session's key.
  EXPECT_EQ(settings[(*s)->GetMeta().ClaudeUUID].PermissionMode, "auto-edit");
  bool told = false;
  for (int i = 0; i < 500 && !told; ++i) {
    std::ifstream f(log + ".stdin");
    std::string line;
    while (std::getline(f, line)) told = told || line.find(R"("mode":"acceptEdits","subtype":"set_permission_mode")") != std::string::npos;
    if (!told) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(told);

  // Without its agent a Claude chat refuses.
  (*s)->KillChatProc();
  for (int i = 0; i < 1000 && (*s)->HasLiveChatProcess(); ++i) std::this_thread::sleep_for(10ms);
  from = c.Sent(*c.control).size();
  c.Control(0x14, sid, R"({"model":"other"})");
  auto refused = c.Wait(*c.control, [sid](const Got& g) { return g.type == 0xFF && g.sid == sid; }, from);
  ASSERT_TRUE(refused);
  // With the chat process gone, a settings change is refused with this error.
  EXPECT_EQ(JsonOf(*refused)["message"], "apply settings: process not running");
  d_.mgr->Kill(sid);
  unsetenv("QV_IMITATION_LOG");
}

// A transcriber answering with one fixed text.
class FixedTranscriber : public datachannel::STTDCHandler {
 public:
  int SampleRate() override { return 16000; }
  base::Result<std::string> Transcribe(const std::vector<float>& samples) override {
    // Records how many samples arrived. The reply's leading space is trimmed before it reaches the
    // client, as the expected text shows.
    count = samples.size();
    return std::string(" Run the tests.");
  }
  std::atomic<size_t> count{0};
};

// An upload frame: flags, three spare bytes, then n little-endian floats.
std::string Upload(uint8_t flags, size_t n) {
  // Only the flags byte is set. All samples are zero, which is enough for the fixed transcriber.
  std::string p(4 + 4 * n, '\0');
  p[0] = static_cast<char>(flags);
  return p;
}

TEST_F(ChannelTest, DictationIntoAChatAndSilencingItsSpeech) {
  const std::string log = d_.root + "/imit";
  setenv("QV_IMITATION_LOG", log.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  d_.mgr->SetAIBins({{"claude", std::string(QV_SOURCE_DIR) + "/tests/support/claude_imitation.py"}});
  auto stt = std::make_shared<FixedTranscriber>();
  d_.router->ControlChannel.STTMgr = stt;
  const auto submit = datachannel::SessionSubmit(d_.mgr);
  // Speech operations are sent into the session through SessionSubmit.
  d_.router->ControlChannel.Ops.speech = [submit](datachannel::ControlHandler& h) {
    return std::make_unique<datachannel::SpeechGroup>(h, submit);
  };
  // A hook that speaks until it is stopped.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> spoken, stopped;
  d_.mgr->OnSpeakReply = [&](const base::Context& ctx, const session::SessionPtr&, const std::string& text) {
    // Wakes the waiter below when the context is stopped. It notifies under mu, so the wake can't
    // fall between the check and the wait.
    std::stop_callback wake(ctx.stop, [&] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    spoken.push_back(text);
    cv.notify_all();
    // Blocks on each sentence until it is cancelled, so only the first sentence can be spoken
    // before the stop arrives.
    cv.wait(lock, [&] { return ctx.Cancelled(); });
    stopped.push_back(text);
  };
  session::CreateOpts o;
  o.Type = session::kTypeChat;
  o.ChatKind = "claude";
  auto s = d_.mgr->Create(o);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const uint16_t sid = (*s)->ID;
  Client c(d_, rtc_, "phone");
  c.Control(0x15, sid);
  ASSERT_TRUE(c.Wait(*c.terminal, [](const Got& g) { return g.payload.find("chat_sync") != std::string::npos; }));
  for (int i = 0; i < 1000 && !(*s)->HasLiveChatProcess(); ++i) std::this_thread::sleep_for(10ms);

  // 16,000 samples in three frames, the last one marked as the end.
  const uint64_t clock = (*s)->NextDraftClock();
  size_t from = c.Sent(*c.terminal).size();
  // 6000 + 6000 + 4000 = 16000 samples. Flag 1 on the last frame ends the upload.
  c.Control(0x79, sid, Upload(0, 6000));
  c.Control(0x79, sid, Upload(0, 6000));
  c.Control(0x79, sid, Upload(1, 4000));
  auto reply = c.WaitType(*c.control, 0x7a);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sid, sid);
  // The transcript is answered on control as 0x7a and also becomes a prompt in the chat.
  EXPECT_EQ(reply->payload, R"({"ok":true,"text":"Run the tests."})");
  EXPECT_EQ(stt->count.load(), 16000u);
  auto prompt = c.Wait(*c.terminal, [](const Got& g) { return g.payload.find(R"("type":"prompt")") != std::string::npos; }, from);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(JsonOf(*prompt)["text"], "Run the tests.");
  auto line = c.Wait(*c.terminal, [](const Got& g) { return g.payload.find(R"("type":"input_line")") != std::string::npos; }, from);
  ASSERT_TRUE(line);
  EXPECT_EQ(JsonOf(*line)["clock"], clock);
  bool told = false;
  for (int i = 0; i < 500 && !told; ++i) {
    std::ifstream f(log + ".stdin");
    std::string l;
    while (std::getline(f, l)) told = told || l.find(R"("content":"Run the tests.")") != std::string::npos;
    if (!told) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(told);
  ASSERT_TRUE(c.Wait(*c.terminal, [](const Got& g) { return g.payload.find("echo: Run the tests.") != std::string::npos; }, from));

  // 0x7b while a sentence is spoken and two wait: it stops, they are dropped,
  // and the session's activity time stays as it was.
  (*s)->UpdateMeta([](session::Meta& m) { m.Speak = true; });
  (*s)->AppendNormalized(session::ChatEvent{.Type = "text_delta", .Content = "One. Two. Three. "});
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !spoken.empty(); }));
  }
  (*s)->UpdateMeta([](session::Meta& m) { m.Activity = 1234; });
  c.Terminal(0x7b, sid, "");
  c.Terminal(0x7b, 999, "");  // no such session: nothing happens
  // After 0x7b, "One." was spoken and then stopped, and "Two." and "Three." never reached the
  // hook.
  ASSERT_TRUE((*s)->WaitSpeakIdleForTest(30s));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(spoken, (std::vector<std::string>{"One."}));
    EXPECT_EQ(stopped, (std::vector<std::string>{"One."}));
  }
  EXPECT_EQ((*s)->GetMeta().Activity, 1234);
  d_.mgr->Kill(sid);
  unsetenv("QV_IMITATION_LOG");
}

}  // namespace
}  // namespace sessionchan
