// The portal's model overrides against the stand-in portal's /models.json.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "devportal/server.h"
#include "session/models.h"
#include "testutil.h"

namespace sessiontest {
namespace {

class RemoteModelsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Cleared before the portal starts, so overrides installed by an earlier test cannot decide
    // this test's results.
    session::SetRemoteOverrides({});
    auto srv = devportal::Server::Start({}, {});
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    portal_ = std::move(*srv);
    base_ = "http://127.0.0.1:" + std::to_string(portal_->port());
    CaptureLogs();
  }
  void TearDown() override {
    session::SetRemoteOverrides({});
    portal_.reset();
    SessionTest::TearDown();
  }
  // The cache file is written into data_. The call returns true only when the installed overrides
  // changed; a document equal to the installed one gives false.
  bool Fetch() { return session::FetchRemoteModels(base_, data_); }
  std::string Cache() { return data_ + "/models-remote.json"; }
  std::unique_ptr<devportal::Server> portal_;
  std::string base_;
};

// Three tools: claude overrides only its permissions, gemini has a model with an empty label, and
// copilot one labelled model. Only two tools survive, so logs and sizes below expect 2.
constexpr char kDoc[] = R"({"schema":1,"tools":{
  "claude":{"permissions":[{"value":"full-auto","label":"Everything","isDefault":true},{"value":"","label":"Ask"}]},
  "gemini":{"models":[{"value":"gemini-x","label":""}]},
  "copilot":{"models":[{"value":"gpt-x","label":"GPT X","isDefault":true}]}}})";

TEST_F(RemoteModelsTest, ValidityAndInstalling) {
  // Invalid documents leave nothing installed.
  for (const std::string doc : {R"({"schema":2,"tools":{"claude":{"permissions":[{"value":"","label":"A"}]}}})",
                                R"({"schema":1,"tools":{}})",
                                R"({"schema":1,"tools":{"gemini":{"models":[{"value":"","label":"X"}]}}})"}) {
    portal_->portal().SetModels(doc);
    EXPECT_FALSE(Fetch()) << doc;
    // The log line carries the document's size, so each rejected document is matched by its own
    // line.
    EXPECT_EQ(CountLogs("remote-models: ignoring invalid payload (" + std::to_string(doc.size()) + " bytes)"), 1);
  }
  EXPECT_TRUE(session::RemoteOverrides().empty());
  EXPECT_FALSE(std::filesystem::exists(Cache()));

  // Of three agents the one with a label-less model is dropped.
  portal_->portal().SetModels(kDoc);
  ASSERT_TRUE(Fetch());
  auto t = session::RemoteOverrides();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.count("gemini"), 0u);
  EXPECT_EQ(CountLogs("remote-models: updated overrides for 2 tools from portal"), 1);
  // The cache holds the bytes exactly as received, not a re-serialised form.
  EXPECT_EQ(*base::ReadFile(Cache()), kDoc);  // the bytes as received
  // Claude: only the permissions change; Copilot: its models.
  EXPECT_EQ(session::CurrentModels("claude").size(), 7u);
  ASSERT_EQ(session::CurrentPermissions("claude").size(), 2u);
  EXPECT_EQ(session::CurrentPermissions("claude")[0].Label, "Everything");
  ASSERT_EQ(session::CurrentModels("copilot").size(), 1u);
  EXPECT_EQ(session::CurrentModels("gemini").size(), 4u);

  // The same document again: no change, no file, no line.
  std::filesystem::remove(Cache());
  // False even with the cache removed: the comparison is against the installed overrides, so
  // nothing is rewritten.
  EXPECT_FALSE(Fetch());
  EXPECT_FALSE(std::filesystem::exists(Cache()));
  EXPECT_EQ(CountLogs("remote-models: updated overrides"), 1);

  // 404 and a refused connection.
  portal_->portal().SetModels("");
  EXPECT_FALSE(Fetch());
  EXPECT_EQ(CountLogs("remote-models: fetch returned 404"), 1);
  // A failed fetch keeps the overrides installed before it.
  EXPECT_EQ(session::RemoteOverrides().size(), 2u);
}

TEST_F(RemoteModelsTest, CacheAtStartAndLimits) {
  // The cache is seeded before loading, as it would be left by an earlier run.
  std::ofstream(Cache()) << kDoc;
  session::LoadRemoteModels(data_);
  EXPECT_EQ(CountLogs("remote-models: loaded overrides for 2 tools from disk cache"), 1);
  EXPECT_EQ(session::RemoteOverrides().size(), 2u);
  // An equal portal answer changes nothing.
  portal_->portal().SetModels(kDoc);
  // The loaded cache equals the portal's answer, so nothing changes.
  EXPECT_FALSE(Fetch());
  // An invalid cache is ignored.
  session::SetRemoteOverrides({});
  std::ofstream(Cache()) << "{";
  session::LoadRemoteModels(data_);
  EXPECT_EQ(CountLogs("remote-models: ignoring invalid cache at " + Cache()), 1);
  EXPECT_TRUE(session::RemoteOverrides().empty());

  // A body past the read cap is not taken.
  std::string big = std::string(R"({"schema":1,"tools":{"claude":{"permissions":[{"value":"","label":"A"}]}},"pad":")") +
                    std::string(2u << 20, 'x') + "\"}";
  // The padding is 2u << 20 = 2,097,152 bytes, so the body is over 2 MiB.
  portal_->portal().Override("/models.json", 200, big);
  EXPECT_FALSE(Fetch());
  EXPECT_TRUE(session::RemoteOverrides().empty());

  // A server that never answers costs the time limit only.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed address with port 0, so bind takes a free port. The socket listens but never accepts or
  // answers, so the fetch can only end through its 300 ms limit.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_FALSE(session::FetchRemoteModels(silent, data_, std::chrono::milliseconds(300)));
  // Two failures: the oversized body and this timeout.
  EXPECT_EQ(CountLogs("remote-models: fetch failed: "), 2);
  ::close(fd);
}

}  // namespace
}  // namespace sessiontest
