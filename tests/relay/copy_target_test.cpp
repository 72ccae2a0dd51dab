// The file copy target driven by raw relay messages: where pushes land,
// acknowledgements, the temporary file and a failed close, pulls that are
// refused or fail, folder pushes of crafted streams.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>

#include "base/strings.h"
#include "harness.h"
#include "relay/copy_target.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/tar_maker.h"
#include "support/temp_dir.h"

namespace {

using namespace relaytest;
using testsupport::File;
using testsupport::Folder;
using testsupport::Special;

// The fixture plays the peer "alpha" against a keyless manager named "beta". It injects each
// incoming message by calling HandleIncoming directly and records every message beta sends,
// parsed, in sent_ under mu_, so no wire or second manager takes part.
class CopyTarget : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"/tmp", "qvrc"};
  void SetUp() override {
    dir_ = tmp_.path();
    // The send callback may run on a manager thread, so it takes mu_. It dereferences the parse
    // result, so every sent message is assumed to parse. Returning an empty Error reports a
    // successful send.
    mgr_ = relay::Manager::New("beta", (dir_ / "data").string(),
                               [this](const std::string&, std::string_view d) -> base::Error {
                                 std::lock_guard<std::mutex> lock(mu_);
                                 sent_.push_back(*relay::ParseRelayMsg(d));
                                 return {};
                               },
                               std::nullopt);
    mgr_->OnQCPPush = [](relay::StreamPtr s, relay::OpenPayload p) { relay::HandleQCPPush(s, p); };
    // Pulls are handed the data folder. PullsThatAreRefusedOrFail expects that folder to be empty
    // when it ends.
    mgr_->OnQCPPull = [this](relay::StreamPtr s, relay::OpenPayload p) {
      relay::HandleQCPPull(s, p, (dir_ / "data").string());
    };
    fs::create_directories(dir_ / "data");
  }
  // Opens stream `sid` with the payload; the answer: open-ok or open-err.
  relay::RelayMsg OpenAs(int sid, base::Json data) {
    base::Json open = {{"sid", sid}, {"type", "open"}, {"data", std::move(data)}};
    mgr_->HandleIncoming("alpha", base::Marshal(open));
    for (int i = 0; i < 1000; ++i) {
      for (const auto& t : {"open-ok", "open-err"}) {
        for (auto& m : Sent(t)) {
          if (m.sid == sid) return m;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no answer to the open of stream " << sid;
    return {};
  }
  // The data field holds base64 text; the dereference assumes it decodes.
  static std::string Payload(const relay::RelayMsg& m) { return *base::Base64Decode(m.data->get<std::string>()); }
  void DataTo(int sid, const std::string& bytes) {
    base::Json m = {{"sid", sid}, {"type", "data"}, {"data", base::Base64Encode(bytes)}};
    mgr_->HandleIncoming("alpha", base::Marshal(m));
  }
  // A close payload carries only a code and an empty text. The tests treat 0 as a clean finish and
  // any other code as a failure.
  void CloseTo(int sid, int code) {
    base::Json m = {{"sid", sid}, {"type", "close"}, {"data", base::Base64Encode(relay::MarshalClose({code, ""}))}};
    mgr_->HandleIncoming("alpha", base::Marshal(m));
  }
  // The close the target sent on stream `sid`, waiting for it.
  std::optional<relay::ClosePayload> ClosedWith(int sid) {
    for (int i = 0; i < 2000; ++i) {
      for (auto& m : Sent("close")) {
        if (m.sid == sid) return relay::ParseClose(Payload(m));
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // Concatenates the decoded data of every message on `sid` in send order, without waiting.
  std::string DataFrom(int sid) {
    std::string out;
    for (auto& m : Sent("data")) {
      if (m.sid == sid) out += Payload(m);
    }
    return out;
  }
  // Always uses sid 1 and waits up to 2.5 s. It asserts exactly one open-ok in total, so it only
  // works for the first open in a test.
  void Open(const std::string& path) {
    base::Json open = {{"sid", 1}, {"type", "open"}, {"data", {{"kind", "qcp-push"}, {"path", path}}}};
    mgr_->HandleIncoming("alpha", base::Marshal(open));
    for (int i = 0; i < 500 && Sent("open-ok").empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Sent("open-ok").size(), 1u);
  }
  void Data(const std::string& bytes) {
    base::Json m = {{"sid", 1}, {"type", "data"}, {"data", base::Base64Encode(bytes)}};
    mgr_->HandleIncoming("alpha", base::Marshal(m));
  }
  void Close(int code) {
    base::Json m = {{"sid", 1}, {"type", "close"}, {"data", base::Base64Encode(relay::MarshalClose({code, ""}))}};
    mgr_->HandleIncoming("alpha", base::Marshal(m));
  }
  // Returns a copy taken under the lock, so callers can iterate while the manager keeps appending.
  std::vector<relay::RelayMsg> Sent(const std::string& type) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<relay::RelayMsg> out;
    for (auto& m : sent_) {
      if (m.type == type) out.push_back(m);
    }
    return out;
  }
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
  std::shared_ptr<relay::Manager> mgr_;
  std::mutex mu_;
  std::vector<relay::RelayMsg> sent_;
};

// The 100000-byte body goes out in chunks of 32768, 32768, 32768 and 1696. The running totals
// 32768, 65536 and 98304 each earn an ack; the final 100000 does not reach 131072, so no fourth
// ack. Acks are read right after the Data calls, without polling.
TEST_F(CopyTarget, AcksEvery32KiBAndRenamesOnACleanClose) {
  std::ofstream(dir_ / "f") << "old";
  Open((dir_ / "f").string());
  std::string body(100000, 'x');
  for (size_t off = 0; off < body.size(); off += 32768) Data(body.substr(off, 32768));
  std::vector<int64_t> acks;
  for (auto& m : Sent("ack")) acks.push_back(*relay::ParseAck(*base::Base64Decode(m.data->get<std::string>())));
  EXPECT_EQ(acks, (std::vector<int64_t>{32768, 65536, 98304}));
  // Until the clean close the old file stays and the data waits beside it.
  EXPECT_EQ(Read(dir_ / "f"), "old");
  // Until the clean close the pushed bytes sit in a sibling named with ".qcp-tmp" appended.
  EXPECT_EQ(Read(dir_ / "f.qcp-tmp").size(), 100000u);
  Close(0);
  EXPECT_EQ(Read(dir_ / "f"), body);
  EXPECT_FALSE(fs::exists(dir_ / "f.qcp-tmp"));
  // The target answers the clean close with exactly one close of its own.
  ASSERT_EQ(Sent("close").size(), 1u);
}

TEST_F(CopyTarget, AFailedCloseChangesNothing) {
  std::ofstream(dir_ / "f") << "old";
  Open((dir_ / "f").string());
  Data("new");
  // A nonzero close code discards the temporary file, keeps the old contents, and gets no close
  // sent back.
  Close(1);
  EXPECT_EQ(Read(dir_ / "f"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "f.qcp-tmp"));
  EXPECT_TRUE(Sent("close").empty());
}

TEST_F(CopyTarget, WherePushesLand) {
  // HOME points at dir_, so relative paths land under dir_. "~/a.txt" lands in a folder literally
  // named "~" under HOME rather than being expanded.
  testsupport::ScopedEnv home("HOME", dir_.string());
  fs::create_directories(dir_ / "d");
  struct Case {
    base::Json open;
    std::string refusal;  // empty: accepted
    fs::path lands;       // where the pushed bytes end up
  };
  // From the cases: of `name`, only its final part is used ("../x" lands as d/x) and ".." is
  // refused. A directory path without a name is refused. A trailing slash on a missing folder is
  // refused without creating the folder. An absolute path is used as given.
  const std::vector<Case> cases = {
      {{{"kind", "qcp-push"}, {"path", "docs/a.txt"}}, "", dir_ / "docs/a.txt"},
      {{{"kind", "qcp-push"}, {"path", "~/a.txt"}}, "", dir_ / "~/a.txt"},
      {{{"kind", "qcp-push"}, {"path", "d"}, {"name", "a.txt"}}, "", dir_ / "d/a.txt"},
      {{{"kind", "qcp-push"}, {"path", "d"}}, "target path is a directory (send source filename with Name field)", {}},
      {{{"kind", "qcp-push"}, {"path", "d"}, {"name", "../x"}}, "", dir_ / "d/x"},
      {{{"kind", "qcp-push"}, {"path", "d"}, {"name", ".."}}, "invalid name: ..", {}},
      {{{"kind", "qcp-push"}, {"path", "nodir/"}}, "not a directory: nodir/", {}},
      {{{"kind", "qcp-push"}, {"path", (dir_ / "abs").string()}, {"mode", 0755}}, "", dir_ / "abs"},
      {{{"kind", "qcp-push"}}, "path required", {}},
  };
  // Each case gets a fresh odd sid (3, 5, 7, …), so a close on one case's stream can never be
  // matched to an earlier one.
  int sid = 1;
  for (const auto& c : cases) {
    sid += 2;
    auto answer = OpenAs(sid, c.open);
    if (!c.refusal.empty()) {
      EXPECT_EQ(answer.type, "open-err") << c.open;
      EXPECT_EQ(relay::ParseOpenErr(Payload(answer)), c.refusal);
      continue;
    }
    ASSERT_EQ(answer.type, "open-ok") << c.open;
    DataTo(sid, "bytes");
    CloseTo(sid, 0);
    auto closed = ClosedWith(sid);
    ASSERT_TRUE(closed) << c.open;
    EXPECT_EQ(closed->code, 0) << closed->error;
    EXPECT_EQ(Read(c.lands), "bytes") << c.lands;
  }
  // The push created "docs" as a parent folder with mode 0755. "abs" got 0755 from the open's mode
  // field.
  EXPECT_EQ(Mode(dir_ / "docs"), 0755u);
  EXPECT_EQ(Mode(dir_ / "abs"), 0755u);
  // Refused opens create nothing, and "../x" did not escape to dir_/x.
  EXPECT_FALSE(fs::exists(dir_ / "nodir"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(CopyTarget, PullsThatAreRefusedOrFail) {
  testsupport::ScopedEnv home("HOME", dir_.string());
  std::ofstream(dir_ / "empty").close();
  fs::create_directories(dir_ / "folder");
  fs::create_symlink("folder", dir_ / "folderlink");
  fs::create_directories(dir_ / "sockdir");
  std::ofstream(dir_ / "sockdir/a") << "a";
  // Binding a socket inside sockdir gives that folder an entry that is neither a regular file nor
  // a folder. The descriptor is closed only after all cases have run.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = (dir_ / "sockdir/s").string();
  // The copy is limited to one byte less than sun_path, and addr was zero-initialised, so the path
  // stays terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    std::string answer;  // open-err text prefix, or "open-ok"
    int64_t code;        // the close
    std::string text;    // its text prefix
  };
  // Refused cases check only an open-err text prefix; their code and text fields go unused. An
  // accepted pull may still fail afterwards: a symlinked folder ends with code 1 and "read error:
  // ", and a folder holding a socket ends with "tar error: ".
  const std::vector<Case> cases = {
      {"missing", "stat: ", 0, ""},
      {"", "path required", 0, ""},
      {"empty", "open-ok", 0, ""},
      {"folderlink", "open-ok", 1, "read error: "},
      {"sockdir", "open-ok", 1, "tar error: "},
  };
  int sid = 1;
  for (const auto& c : cases) {
    sid += 2;
    auto answer = OpenAs(sid, {{"kind", "qcp-pull"}, {"path", c.path}});
    if (c.answer != "open-ok") {
      EXPECT_EQ(answer.type, "open-err") << c.path;
      EXPECT_TRUE(base::HasPrefix(relay::ParseOpenErr(Payload(answer)), c.answer)) << Payload(answer);
      continue;
    }
    ASSERT_EQ(answer.type, "open-ok") << c.path;
    if (c.path == "empty") {
      // For a zero-length file the open-ok payload leaves out the "size" key entirely.
      EXPECT_EQ(Payload(answer).find("size"), std::string::npos) << Payload(answer);
    }
    auto closed = ClosedWith(sid);
    ASSERT_TRUE(closed) << c.path;
    EXPECT_EQ(closed->code, c.code) << c.path;
    EXPECT_TRUE(base::HasPrefix(closed->error, c.text)) << c.path << ": " << closed->error;
    // Every accepted case here, the empty file included, is expected to send no data messages at
    // all.
    EXPECT_EQ(DataFrom(sid), "") << c.path;  // a failed folder stream sends nothing
  }
  ::close(fd);
  // Nothing of the packed stream stays in the data folder.
  EXPECT_TRUE(fs::is_empty(dir_ / "data"));
}

TEST_F(CopyTarget, FolderPushesOfCraftedStreams) {
  // Each folder push carries "dir": true, and its bytes are fed in 7-byte pieces, so the target
  // must handle the stream split at arbitrary points.
  testsupport::LogCapture log;
  fs::create_directories(dir_ / "t");
  struct Case {
    std::string what, bytes;
    int64_t code;
    std::string text;  // prefix
    std::string line;  // a log line that must appear
  };
  // "escapes" skips the unsafe entry, still extracts "ok", and closes with code 1. "not gzip"
  // fails at decoding. "clean" reports 1 file extracted: the "sub" folder entry is not counted.
  const std::vector<Case> cases = {
      {"escapes", testsupport::MakeTarGz({File("../outside", "x"), File("ok", "ok")}), 1, "1 entries failed",
       "qcp push dir: skipping unsafe path: ../outside"},
      {"not gzip", "plain", 1, "gzip error: ", "qcp push dir: gzip error: "},
      {"clean", testsupport::MakeTarGz({Folder("sub"), File("sub/f", "f")}), 0, "",
       "qcp push dir: extracted 1 files to " + (dir_ / "t").string() + " from alpha"},
  };
  int sid = 1;
  for (const auto& c : cases) {
    sid += 2;
    auto answer = OpenAs(sid, {{"kind", "qcp-push"}, {"path", (dir_ / "t").string()}, {"dir", true}});
    ASSERT_EQ(answer.type, "open-ok") << c.what;
    for (size_t off = 0; off < c.bytes.size(); off += 7) DataTo(sid, c.bytes.substr(off, 7));
    CloseTo(sid, 0);
    auto closed = ClosedWith(sid);
    ASSERT_TRUE(closed) << c.what;
    EXPECT_EQ(closed->code, c.code) << c.what;
    EXPECT_TRUE(base::HasPrefix(closed->error, c.text)) << c.what << ": " << closed->error;
    EXPECT_TRUE(log.Has(c.line)) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  EXPECT_EQ(Read(dir_ / "t/ok"), "ok");
  EXPECT_EQ(Read(dir_ / "t/sub/f"), "f");
  // Nothing but what the streams held: the spool file has no name.
  size_t n = 0;
  // The expected three entries are t/ok, t/sub and t/sub/f. Any leftover spool or temporary file
  // would raise the count.
  for (auto it = fs::recursive_directory_iterator(dir_ / "t"); it != fs::recursive_directory_iterator(); ++it) n++;
  EXPECT_EQ(n, 3u);
  // A push closed with a failure extracts nothing.
  sid += 2;
  ASSERT_EQ(OpenAs(sid, {{"kind", "qcp-push"}, {"path", (dir_ / "t2").string()}, {"dir", true}}).type, "open-ok");
  DataTo(sid, testsupport::MakeTarGz({File("f", "f")}));
  CloseTo(sid, 1);
  // fs::is_empty throws if t2 does not exist, so the test also expects the folder to exist, empty,
  // after a push closed with code 1.
  EXPECT_TRUE(fs::is_empty(dir_ / "t2"));
}

}  // namespace
