// The remote file operations over a real WebRTC client (aiortc): the client
// browses, reads, uploads and deletes files in a temporary folder through its
// control channel, routed by the channel router to the file operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "datachannel/file_ops.h"
#include "datachannel/frame.h"
#include "datachannel/router.h"
#include "datachannel/session_ops.h"
#include "datachannel/uploads.h"
#include "rtc/peer.h"
#include "session/manager.h"
#include "store/store.h"
#include "support/aiortc_peer.h"
#include "support/answering_host.h"
#include "support/temp_dir.h"

namespace datachannel {
namespace {

namespace fs = std::filesystem;
using testsupport::AiortcPeer;
using testsupport::AnsweringHost;

// Registered once for the whole test binary before any test runs, so it covers every peer
// connection made here.
class IgnoreSigpipeEnv : public ::testing::Environment {
 public:
  void SetUp() override { base::IgnoreSigpipe(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipeEnv);

// Sends and receives control-channel frames through the Python WebRTC peer. Incoming frames are
// joined into whole messages by the reassembler.
class Client {
 public:
  explicit Client(AiortcPeer& peer) : peer_(peer) {}
  void Send(uint8_t type, uint8_t flags, std::string_view payload) {
    // Each call encodes one frame carrying the given type and flags.
    peer_.SendMessage("control", Encode(type, 0, flags, payload));
  }
  void SendJSON(uint8_t type, const base::Json& j) { Send(type, 0, j.dump()); }
  // The next whole control message of that type (others are skipped).
  std::string Next(uint8_t type) {
    while (true) {
      // Waits up to 30 seconds for each control message. A timeout fails the test and returns
      // empty.
      auto m = peer_.Wait("message", [](const base::Json& e) { return e["label"] == "control"; },
                          std::chrono::seconds(30));
      if (!m) {
        ADD_FAILURE() << "no control message of type " << int(type);
        return {};
      }
      auto done = reasm_.Feed(AiortcPeer::Data(*m));
      // Partial messages and frames the reassembler rejects are skipped; whole messages of another
      // type are dropped.
      if (!done.ok() || !done->has_value()) continue;
      if ((*done)->type == type) return (*done)->payload;
    }
  }
  base::Json NextJSON(uint8_t type) {
    auto j = base::ParseJSON(Next(type));
    return j ? *j : base::Json();
  }
  // A read reply: its JSON header and the bytes after it.
  std::pair<base::Json, std::string> NextRead() {
    std::string p = Next(0x6e);
    if (p.size() < 4) return {};
    // The first four bytes are a little-endian header length n. Bytes 4..4+n are the JSON header
    // and the rest is file data. For example, a header length of 37 stores 37 in byte 0, and the
    // data then starts at byte 41.
    const uint32_t n = static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8 |
                       static_cast<uint8_t>(p[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24;
    auto j = base::ParseJSON(std::string_view(p).substr(4, n));
    return {j ? *j : base::Json(), p.substr(4 + n)};
  }

 private:
  AiortcPeer& peer_;
  Reassembler reasm_;
};

TEST(FilesOverRealClientTest, BrowseReadUploadDelete) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  // HOME points at the temporary folder so "~" lists it.
  setenv("HOME", dir.c_str(), 1);
  fs::create_directories(dir + "/sub/deep");
  std::ofstream(dir + "/sub/x", std::ios::binary) << std::string(10, 'x');
  std::ofstream(dir + "/sub/deep/y", std::ios::binary) << std::string(20, 'y');
  std::string blob;
  // 300000 varied bytes, so a shifted or dropped chunk in a multi-frame read shows up as a
  // mismatch.
  for (int i = 0; i < 300000; ++i) blob.push_back(static_cast<char>((i * 131) ^ (i >> 8)));
  std::ofstream(dir + "/blob.bin", std::ios::binary) << blob;
  std::ofstream(dir + "/Alpha.txt") << "a";
  std::ofstream(dir + "/target.sh") << "old";
  chmod((dir + "/target.sh").c_str(), 0750);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);

  auto started = AiortcPeer::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& peer = **started;
  Handler router(nullptr);
  // Only the file operations are wired into the router for this test.
  router.ControlChannel.Ops.files = NewFileOps;
  AnsweringHost host([&](auto dc) { router.HandleDataChannel("phone-1", std::move(dc)); });
  auto linked = host.Connect(peer, {"control"});
  ASSERT_FALSE(linked) << linked.message();
  Client c(peer);

  // Browse: folders first, then files by lower-cased name.
  c.SendJSON(0x6b, {{"path", "~"}});
  auto list = c.NextJSON(0x6c);
  EXPECT_EQ(list["path"], dir);
  EXPECT_FALSE(list.contains("error"));
  std::vector<std::string> names;
  for (auto& e : list["entries"]) names.push_back(e["name"]);
  // The folder sub comes first, then files in case-insensitive order, so Alpha.txt sorts before
  // blob.bin.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "Alpha.txt", "blob.bin", "fifo", "target.sh"}));
  const auto& blob_entry = list["entries"][2];
  EXPECT_EQ(blob_entry["size"], 300000);
  EXPECT_EQ(blob_entry["isDir"], false);
  EXPECT_EQ(blob_entry["mode"], 0644);
  std::vector<std::string> keys;
  for (auto& [k, v] : blob_entry.items()) keys.push_back(k);
  // Checks both the field set and the order the fields are written in.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "mtime", "isDir", "isSymlink", "mode"}));

  // A missing folder: resolved path, null entries, the error.
  c.SendJSON(0x6b, {{"path", dir + "/missing"}});
  auto missing = c.NextJSON(0x6c);
  EXPECT_EQ(missing["path"], dir + "/missing");
  EXPECT_TRUE(missing["entries"].is_null());
  EXPECT_NE(missing["error"].get<std::string>().find("no such file"), std::string::npos);

  // A range of the binary file, byte for byte (larger than one frame).
  c.SendJSON(0x6d, {{"reqId", "r1"}, {"path", dir + "/blob.bin"}, {"offset", 1000}, {"length", 200000}});
  auto [head, bytes] = c.NextRead();
  // eof is false because 1000+200000 stops short of 300000.
  EXPECT_EQ(head.dump(), base::Json({{"eof", false}, {"offset", 1000}, {"path", dir + "/blob.bin"}, {"reqId", "r1"},
                                     {"size", 300000}})
                             .dump());
  EXPECT_TRUE(bytes == blob.substr(1000, 200000));
  // The range asks for 100 bytes but only 10 remain, so eof is true and only the last 10 bytes
  // come back.
  c.SendJSON(0x6d, {{"reqId", "r2"}, {"path", dir + "/blob.bin"}, {"offset", 299990}, {"length", 100}});
  auto [tail_head, tail] = c.NextRead();
  EXPECT_EQ(tail_head["eof"], true);
  EXPECT_EQ(tail, blob.substr(299990));

  // Errors of reads: missing file, folder, FIFO (answered at once).
  struct ReadErr {
    std::string path, want;
  };
  for (const auto& e : std::vector<ReadErr>{{dir + "/nope", "no such file or directory"},
                                            {dir + "/sub", "is a directory"},
                                            {dir + "/fifo", "not a regular file"}}) {
    // Every error case reuses reqId "e". Replies are matched by order, and each must echo the path
    // it was asked about.
    c.SendJSON(0x6d, {{"reqId", "e"}, {"path", e.path}, {"offset", 0}, {"length", 10}});
    auto [h, b] = c.NextRead();
    EXPECT_NE(h["error"].get<std::string>().find(e.want), std::string::npos) << h.dump();
    EXPECT_EQ(h["path"], e.path);
    EXPECT_TRUE(b.empty());
  }

  // Upload 5 MB in pieces over an existing 0750 file: asked first, then
  // overwritten with its mode kept.
  std::string upload;
  // 5,000,000 bytes, much larger than one piece, so the upload spans many messages.
  for (int i = 0; i < 5 * 1000 * 1000; ++i) upload.push_back(static_cast<char>((i * 7) ^ (i >> 11)));
  const std::string target = dir + "/target.sh";
  // An empty mode over an existing file gets an ask reply with ok false and exists true. No data
  // is sent for that request.
  c.SendJSON(0x6f, {{"reqId", "u1"}, {"path", target}, {"size", upload.size()}, {"mode", ""}});
  auto ask = c.NextJSON(0x6f);
  EXPECT_EQ(ask.dump(), base::Json({{"reqId", "u1"}, {"path", target}, {"ok", false}, {"exists", true}}).dump());
  c.SendJSON(0x6f, {{"reqId", "u2"}, {"path", target}, {"size", upload.size()}, {"mode", "overwrite"}});
  const size_t piece = 60000;
  // 60000-byte pieces: 83 full ones and a last of 20000. The last piece is sent with flags 1 and
  // the earlier ones with flags 3.
  for (size_t at = 0; at < upload.size(); at += piece) {
    const bool last = at + piece >= upload.size();
    c.Send(0x6f, last ? 1 : 3, std::string_view(upload).substr(at, piece));
  }
  auto done = c.NextJSON(0x6f);
  EXPECT_EQ(done.dump(), base::Json({{"reqId", "u2"}, {"path", target}, {"ok", true}}).dump());
  {
    std::ifstream in(target, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got.size(), upload.size());
    EXPECT_TRUE(got == upload);
    struct stat st {};
    stat(target.c_str(), &st);
    // Overwrite keeps the old file's 0750 mode.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
  }
  // Rename mode picks the numbered name; an announced size that differs fails.
  c.SendJSON(0x6f, {{"reqId", "u3"}, {"path", target}, {"size", 3}, {"mode", "rename"}});
  c.Send(0x6f, 1, "abc");
  auto renamed = c.NextJSON(0x6f);
  EXPECT_EQ(renamed["path"], dir + "/target (1).sh");
  EXPECT_EQ(renamed["ok"], true);
  // Ten bytes are announced but three are sent, so the upload fails and no file is left behind.
  c.SendJSON(0x6f, {{"reqId", "u4"}, {"path", dir + "/short"}, {"size", 10}, {"mode", ""}});
  c.Send(0x6f, 1, "abc");
  auto mismatch = c.NextJSON(0x6f);
  EXPECT_EQ(mismatch["ok"], false);
  EXPECT_NE(mismatch["error"].get<std::string>().find("size mismatch"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/short"));

  // Delete: refused without recursive, dry run counts, then removal.
  c.SendJSON(0x70, {{"reqId", "d1"}, {"path", dir + "/sub"}, {"recursive", false}, {"dryRun", false}});
  auto refused = c.NextJSON(0x70);
  EXPECT_EQ(refused["error"], "directory not empty");
  EXPECT_EQ(refused["count"], 0);
  c.SendJSON(0x70, {{"reqId", "d2"}, {"path", dir + "/sub"}, {"recursive", true}, {"dryRun", true}});
  auto dry = c.NextJSON(0x70);
  // Count 4 is sub, x, deep and y; totalBytes is 10+20.
  EXPECT_EQ(dry.dump(), base::Json({{"reqId", "d2"}, {"path", dir + "/sub"}, {"dryRun", true}, {"ok", true},
                                    {"count", 4}, {"totalBytes", 30}})
                            .dump());
  EXPECT_TRUE(fs::exists(dir + "/sub/deep/y"));
  c.SendJSON(0x70, {{"reqId", "d3"}, {"path", dir + "/sub"}, {"recursive", true}, {"dryRun", false}});
  auto del = c.NextJSON(0x70);
  EXPECT_EQ(del["ok"], true);
  EXPECT_EQ(del["count"], 4);
  EXPECT_FALSE(fs::exists(dir + "/sub"));
  c.SendJSON(0x70, {{"reqId", "d4"}, {"path", dir + "/sub"}, {"recursive", true}, {"dryRun", true}});
  auto gone = c.NextJSON(0x70);
  EXPECT_EQ(gone["ok"], false);
  EXPECT_NE(gone["error"].get<std::string>().find("no such file"), std::string::npos);

  // An upload past the cap is refused and dropped.
  FileUploads().SetCapForTest(100000);
  c.SendJSON(0x6f, {{"reqId", "big"}, {"path", dir + "/big"}, {"size", 200000}, {"mode", ""}});
  // Two 60000-byte pieces total 120000, which passes the 100000 cap before the announced 200000
  // arrive.
  c.Send(0x6f, 3, std::string(60000, 'b'));
  c.Send(0x6f, 3, std::string(60000, 'b'));
  auto too_large = c.NextJSON(0x6f);
  EXPECT_EQ(too_large.dump(),
            base::Json({{"reqId", "big"}, {"path", dir + "/big"}, {"ok", false}, {"error", "too large"}}).dump());
  // The refused upload is removed from the table for this client.
  EXPECT_FALSE(FileUploads().Has("phone-1"));
  FileUploads().SetCapForTest(kMaxUploadBytes);

  // An upload left open is freed when the channel closes.
  c.SendJSON(0x6f, {{"reqId", "open"}, {"path", dir + "/open"}, {"size", 10}, {"mode", ""}});
  c.Send(0x6f, 3, "12345");
  // The listing round trip ensures the earlier upload messages, sent first on the same channel,
  // were handled before the table is checked.
  c.SendJSON(0x6b, {{"path", dir}});
  c.NextJSON(0x6c);  // the upload is in the table by now
  EXPECT_TRUE(FileUploads().Has("phone-1"));
  peer.Close();
  // Polls up to 200 times 50 ms, 10 seconds, for the channel close to free the open upload.
  for (int i = 0; i < 200 && FileUploads().Has("phone-1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(FileUploads().Has("phone-1"));
  // The half-written upload leaves no file at its target.
  EXPECT_FALSE(fs::exists(dir + "/open"));
}

// The folder picker of the control channel: real folders only, sorted by
// bytes; links to folders, dot-folders and files are left out, and a folder
// that cannot be read is an error.
TEST(FilesOverRealClientTest, FolderPickerListsRealFoldersOnly) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  // Includes both cases of b, a non-ASCII name, a dot-folder, and (added below) a link and a file.
  for (const char* d : {"b", "B", "a", "\xc3\xa9t\xc3\xa9", "Zed", ".hidden"}) fs::create_directories(dir + "/pick/" + d);
  fs::create_directory_symlink(dir + "/pick/a", dir + "/pick/link-to-a");
  std::ofstream(dir + "/pick/file.txt") << "x";

  auto started = AiortcPeer::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& peer = **started;
  // The session manager keeps its store under dir/data, outside the picked folder.
  auto mgr = session::Manager::New(store::New(dir + "/data"), {}, "/bin/sh", 80, 24, nullptr);
  Handler router(nullptr);
  router.ControlChannel.Ops.session = SessionOpsFactory(mgr);
  AnsweringHost host([&](auto dc) { router.HandleDataChannel("phone-1", std::move(dc)); });
  auto linked = host.Connect(peer, {"control"});
  ASSERT_FALSE(linked) << linked.message();
  Client c(peer);

  // Type 0x30 asks the picker to list folders and 0x31 carries the reply.
  c.SendJSON(0x30, {{"path", dir + "/pick"}});
  auto list = c.NextJSON(0x31);
  EXPECT_EQ(list["path"], dir + "/pick");
  // Bytewise order puts capitals before lower case, and the name starting with byte 0xc3 last
  // because that byte is above every ASCII letter.
  EXPECT_EQ(list["dirs"], base::Json({"B", "Zed", "a", "b", "\xc3\xa9t\xc3\xa9"}));

  c.SendJSON(0x30, {{"path", dir + "/pick/missing"}});
  // A folder that cannot be listed is answered with a type 0xFF message rather than a 0x31 reply.
  const std::string err = c.Next(0xFF);
  EXPECT_NE(err.find("browse: "), std::string::npos) << err;
  EXPECT_NE(err.find("no such file"), std::string::npos) << err;
  peer.Close();
}

}  // namespace
}  // namespace datachannel
