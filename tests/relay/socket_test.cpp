// The relay socket as a raw client sees it: framing limits, the fixed
// replies, the peer check, and the stash commands over an in-memory store.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <map>
#include <sstream>

#include "base/strings.h"
#include "harness.h"
#include "relay/frame.h"
#include "support/temp_dir.h"

namespace {

using namespace relaytest;

// A store in memory with the stash's texts.
class MemStash : public relay::StashHandler {
 public:
  // erase returns 0 for a missing key. The socket passes the error text on to the client, as the
  // second stash-rm below expects.
  base::Error Delete(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!blobs_.erase(key)) return base::Error("stash: not found");
    return {};
  }
  base::Result<std::unique_ptr<std::istream>> IPCGet(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = blobs_.find(key);
    if (it == blobs_.end()) return base::Error("stash: not found");
    // A new istringstream holding a copy of the blob is returned, so the caller reads it after the
    // lock has been released.
    return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(it->second));
  }
  // The list is always "[]", which the stash-ls check compares against.
  base::Result<std::string> IPCListJSON() override { return std::string("[]"); }
  // The whole stream is drained before the lock is taken. The name is returned as the hash, which
  // the done frame echoes as "hash":"f".
  base::Result<std::string> Put(const std::string& name, std::istream& data, const std::string& from) override {
    std::string all;
    char buf[4096];
    while (data.read(buf, sizeof buf) || data.gcount() > 0) all.append(buf, static_cast<size_t>(data.gcount()));
    if (data.bad()) return base::Error("read: the stream failed");
    std::lock_guard<std::mutex> lock(mu_);
    blobs_[name] = all;
    return name;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return blobs_.size();
  }
  std::string Get(const std::string& k) {
    std::lock_guard<std::mutex> lock(mu_);
    // A missing key gives "", so callers cannot tell an empty blob from an absent one.
    return blobs_.count(k) ? blobs_[k] : "";
  }
  void Set(const std::string& k, std::string v) {
    std::lock_guard<std::mutex> lock(mu_);
    blobs_[k] = std::move(v);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> blobs_;
};

class SocketTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"/tmp", "qvrs"};
  void SetUp() override {
    home_ = tmp_.path();
    fs::create_directories(home_ / ".quorvane");
    path_ = (home_ / ".quorvane/relay.sock").string();
    // The manager's link sender always fails, and only beta is online. Requests naming gamma
    // therefore get "host not found", while beta passes the host check.
    mgr_ = relay::Manager::New("alpha", (home_ / "data").string(),
                               [](const std::string&, std::string_view) { return base::Error("no link"); },
                               std::nullopt);
    mgr_->SetOnlineHosts({"beta"});
  }
  void TearDown() override {
    if (srv_) srv_->Close();
  }
  // The stash is assigned before Listen, so every connection sees it. With nullptr, every stash
  // command replies "stash not available". Listen returns an error that is false on success.
  void Start(std::shared_ptr<relay::StashHandler> stash) {
    srv_ = std::make_unique<relay::IPCServer>(mgr_, path_);
    srv_->Stash = std::move(stash);
    ASSERT_FALSE(srv_->Listen());
  }
  int Dial() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  // Sends one request and returns every frame until the daemon closes.
  std::vector<std::string> Exchange(std::string_view request, std::vector<std::string> then = {}) {
    int fd = Dial();
    (void)relay::WriteFrame(fd, request);  // a refused request may close early
    for (auto& f : then) (void)relay::WriteFrame(fd, f);
    ::shutdown(fd, SHUT_WR);
    std::vector<std::string> frames;
    for (;;) {
      auto f = relay::ReadFrame(fd);
      if (!f.ok()) break;
      frames.push_back(*f);
    }
    ::close(fd);
    return frames;
  }

  fs::path home_;
  std::string path_;
  std::shared_ptr<relay::Manager> mgr_;
  std::unique_ptr<relay::IPCServer> srv_;
};

TEST_F(SocketTest, FixedReplies) {
  Start(nullptr);
  struct Case {
    std::string request;
    std::string reply;
  };
  // A frame that is not a JSON object, or whose cmd is not a string, is an invalid request. A
  // missing cmd gives an empty command name. The "CMD" case reaches the stash check, so the key is
  // matched without case, while the value "STASH-LS" is not.
  const std::vector<Case> cases = {
      {"", R"({"ok":false,"error":"invalid request"})"},
      {"[]", R"({"ok":false,"error":"invalid request"})"},
      {R"({"cmd":1})", R"({"ok":false,"error":"invalid request"})"},
      {"{}", R"({"ok":false,"error":"unknown command: "})"},
      {R"({"cmd":"STASH-LS"})", R"({"ok":false,"error":"unknown command: STASH-LS"})"},
      {R"({"CMD":"stash-ls"})", R"({"ok":false,"error":"stash not available"})"},
      {R"({"cmd":"stash-put"})", R"({"ok":false,"error":"stash not available"})"},
      {R"({"cmd":"stash-get"})", R"({"ok":false,"error":"stash not available"})"},
      {R"({"cmd":"stash-rm"})", R"({"ok":false,"error":"stash not available"})"},
      {R"({"cmd":"qsh-open"})", R"({"ok":false,"error":"host required"})"},
      {R"({"cmd":"qsh-open","host":"gamma"})", R"({"ok":false,"error":"host not found: gamma"})"},
      {R"({"cmd":"qcp-push","host":"beta"})", R"({"ok":false,"error":"host and remotePath required"})"},
      {R"({"cmd":"qcp-pull","remotePath":"x"})", R"({"ok":false,"error":"host and remotePath required"})"},
      {R"({"cmd":"qcp-pull","host":"gamma","remotePath":"x"})", R"({"ok":false,"error":"host not found: gamma"})"},
  };
  for (const auto& c : cases) {
    auto frames = Exchange(c.request);
    ASSERT_EQ(frames.size(), 1u) << c.request;
    EXPECT_EQ(frames[0], c.reply) << c.request;
  }
}

TEST_F(SocketTest, FrameLimit) {
  LogCapture logs;
  Start(nullptr);
  // A frame of exactly kMaxFrame bytes is read and then fails as JSON. One byte more closes the
  // connection with no reply. The logged 4194305 is kMaxFrame + 1.
  auto at_limit = Exchange(std::string(relay::kMaxFrame, 'x'));
  ASSERT_EQ(at_limit.size(), 1u);
  EXPECT_EQ(at_limit[0], R"({"ok":false,"error":"invalid request"})");
  auto over = Exchange(std::string(relay::kMaxFrame + 1, 'x'));
  EXPECT_TRUE(over.empty());
  EXPECT_TRUE(logs.WaitFor("relay ipc: read request: frame too large: 4194305"));
}

TEST_F(SocketTest, SocketFileModeAndRestart) {
  Start(nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The socket file must have mode 0600. It is still there after Close, and a new server must
  // still Listen on the same path and answer.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  srv_->Close();
  EXPECT_TRUE(fs::exists(path_));
  // DialRelay's result is ignored here.
  auto again = relay::DialRelay();  // HOME is not ours: the error names the path
  (void)again;
  srv_ = std::make_unique<relay::IPCServer>(mgr_, path_);
  ASSERT_FALSE(srv_->Listen());
  EXPECT_EQ(Exchange("{}").size(), 1u);
}

TEST_F(SocketTest, OtherUsersAreRefused) {
  LogCapture logs;
  Start(nullptr);
  // Opening every permission leaves only the peer check to refuse. setpriv runs python as nobody,
  // which sends a 4-byte length of 2 and then "{}".
  fs::permissions(home_, fs::perms::all);
  fs::permissions(home_ / ".quorvane", fs::perms::all);
  fs::permissions(path_, fs::perms::all);  // only the peer check is left
  base::SpawnOptions opts;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  opts.argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                 "/usr/bin/python3", "-c",
                                                 "import socket,sys\n"
                                                 "s=socket.socket(socket.AF_UNIX)\n"
                                                 "s.connect(sys.argv[1])\n"
                                                 "try:\n"
                                                 "  s.sendall(b'\\0\\0\\0\\x02{}')\n"
                                                 "  print(len(s.recv(100)))\n"
                                                 "except OSError:\n"
                                                 "  print(0)\n",
                                                 path_};
  auto r = base::Run(opts, std::chrono::seconds(20));
  ASSERT_TRUE(r.ok());
  // "0" means the recv got no bytes or the send or recv failed, so the refused client got no
  // reply.
  EXPECT_EQ(r->out, "0\n") << r->err;
  EXPECT_TRUE(logs.WaitFor("relay ipc: refused connection from uid 65534"));
}

TEST_F(SocketTest, StashCommands) {
  auto stash = std::make_shared<MemStash>();
  Start(stash);
  // Get: reply, the blob in 64 KiB frames, then "eof".
  stash->Set("big", std::string(131072, 'b'));
  auto got = Exchange(R"({"cmd":"stash-get","remotePath":"big"})");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"ok":true})");
  EXPECT_EQ(got[1].size(), 65536u);
  EXPECT_EQ(got[2].size(), 65536u);
  EXPECT_EQ(got[3], R"({"ctrl":"eof"})");
  EXPECT_EQ(Exchange(R"({"cmd":"stash-get","remotePath":"none"})")[0], R"({"ok":false,"error":"stash: not found"})");
  // Put completes only with "eof".
  auto put = Exchange(R"({"cmd":"stash-put","remotePath":"f"})", {"abc", "def", R"({"ctrl":"eof"})"});
  ASSERT_EQ(put.size(), 2u);
  EXPECT_EQ(put[1], R"({"ctrl":"done","hash":"f"})");
  EXPECT_EQ(stash->Get("f"), "abcdef");
  // Without eof, the end of input gives an error control frame, and nothing is stored under g.
  auto cut = Exchange(R"({"cmd":"stash-put","remotePath":"g"})", {"abc"});
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(base::ParseJSON(cut[1])->value("ctrl", ""), "error");
  EXPECT_EQ(stash->Get("g"), "");
  // Content that is exactly a control object, split by the writer, comes back whole.
  const std::string tricky = R"({"ctrl":"eof"})";
  stash->Set("t", tricky);
  // The 14-byte content arrives as two frames, so neither one equals the eof object on its own.
  // Joining them restores it.
  auto t = Exchange(R"({"cmd":"stash-get","remotePath":"t"})");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1] + t[2], tricky);
  // Here the client splits the control text itself, and the stored blob must still equal it.
  auto put2 = Exchange(R"({"cmd":"stash-put","remotePath":"t2"})", {"{", tricky.substr(1), R"({"ctrl":"eof"})"});
  EXPECT_EQ(stash->Get("t2"), tricky);
  // List and remove.
  auto ls = Exchange(R"({"cmd":"stash-ls"})");
  // The list reply is ok followed by one frame with the list.
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[1], "[]");
  EXPECT_EQ(Exchange(R"({"cmd":"stash-rm","remotePath":"f"})")[0], R"({"ok":true})");
  // Removing the same key again must give the stash's not-found error.
  EXPECT_EQ(Exchange(R"({"cmd":"stash-rm","remotePath":"f"})")[0], R"({"ok":false,"error":"stash: not found"})");
}

}  // namespace
