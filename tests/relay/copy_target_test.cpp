// The file copy target driven by raw relay messages: acknowledgements, the
// temporary file and a failed close.
#include <fstream>

#include "base/strings.h"
#include "harness.h"
#include "relay/copy_target.h"

namespace {

using namespace relaytest;

class CopyTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path("/tmp") / ("qvrc" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    mgr_ = relay::Manager::New("beta", (dir_ / "data").string(),
                               [this](const std::string&, std::string_view d) -> base::Error {
                                 std::lock_guard<std::mutex> lock(mu_);
                                 sent_.push_back(*relay::ParseRelayMsg(d));
                                 return {};
                               },
                               std::nullopt);
    mgr_->OnQCPPush = [](relay::StreamPtr s, relay::OpenPayload p) { relay::HandleQCPPush(s, p); };
  }
  void TearDown() override { fs::remove_all(dir_); }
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
  std::vector<relay::RelayMsg> Sent(const std::string& type) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<relay::RelayMsg> out;
    for (auto& m : sent_) {
      if (m.type == type) out.push_back(m);
    }
    return out;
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
  EXPECT_EQ(Read(dir_ / "f.qcp-tmp").size(), 100000u);
  Close(0);
  EXPECT_EQ(Read(dir_ / "f"), body);
  EXPECT_FALSE(fs::exists(dir_ / "f.qcp-tmp"));
  ASSERT_EQ(Sent("close").size(), 1u);
}

TEST_F(CopyTarget, AFailedCloseChangesNothing) {
  std::ofstream(dir_ / "f") << "old";
  Open((dir_ / "f").string());
  Data("new");
  Close(1);
  EXPECT_EQ(Read(dir_ / "f"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "f.qcp-tmp"));
  EXPECT_TRUE(Sent("close").empty());
}

}  // namespace
