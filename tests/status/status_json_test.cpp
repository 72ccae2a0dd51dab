/*
 * Checks the JSON form of the status types: Status, Request and Response are built, turned into
 * JSON with ToJson and rendered with base::Marshal, then compared byte for byte, which fixes both
 * the key order and which unset fields are left out. Status and Request are also read back through
 * FromJson. For Status this shows a round trip keeps every emitted field. For Request it shows
 * that decoding passes over unknown keys and nulls but refuses values of the wrong type.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "status/status.h"

namespace {

// With only version, portal and host name set, the output still carries state "starting", clients
// 0 and paired false, while error and uiPort are left out until they hold a value.
TEST(StatusJson, StatusKeysInOrderAndUnsetOnesOmitted) {
  status::Status s;
  s.version = "v0.9.12";
  s.portal = "wss://portal.example/ws/host";
  s.host_name = "box";
  EXPECT_EQ(base::Marshal(s.ToJson()),
            R"({"state":"starting","clients":0,"version":"v0.9.12","portal":"wss://portal.example/ws/host",)"
            R"("hostName":"box","paired":false})");
  s.state = status::kStreaming;
  s.clients = 2;
  s.error = "boom";
  s.paired = true;
  s.ui_port = 4321;
  EXPECT_EQ(base::Marshal(s.ToJson()),
            R"({"state":"streaming","clients":2,"version":"v0.9.12","portal":"wss://portal.example/ws/host",)"
            R"("hostName":"box","error":"boom","paired":true,"uiPort":4321})");
  // The full encoding is decoded and encoded again; equal bytes mean every key that ToJson writes
  // is also read by FromJson.
  auto back = status::Status::FromJson(s.ToJson());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(base::Marshal(back->ToJson()), base::Marshal(s.ToJson()));
}

TEST(StatusJson, RequestKeepsCmdAndDropsEmptyFields) {
  status::Request r;
  // cmd is written even when empty, whereas empty strings and a false ask in the other fields are
  // dropped.
  EXPECT_EQ(base::Marshal(r.ToJson()), R"({"cmd":""})");
  r.cmd = "notify";
  r.title = "t";
  r.body = "b<&>";
  r.ask = true;
  r.session_uuid = "u";
  EXPECT_EQ(base::Marshal(r.ToJson()),
            R"({"cmd":"notify","title":"t","body":"b\u003c\u0026\u003e","ask":true,"sessionUuid":"u"})");
  // Aggregate initialisation follows the member order, which the expected keys show: cmd, code,
  // token, title, body, ask, sessionUuid, speakText, speakVoice.
  status::Request all{"speak", "c", "tok", "t", "b", true, "u", "hello", "af"};
  EXPECT_EQ(base::Marshal(all.ToJson()),
            R"({"cmd":"speak","code":"c","token":"tok","title":"t","body":"b","ask":true,"sessionUuid":"u",)"
            R"("speakText":"hello","speakVoice":"af"})");
}

TEST(StatusJson, RequestDecodingIgnoresUnknownKeysAndRefusesWrongTypes) {
  struct Case {
    const char* json;
    bool ok;
    const char* cmd;
  } cases[] = {
      {R"({"cmd":"status","extra":[1,2]})", true, "status"},
      {R"({})", true, ""},
      {R"({"cmd":null,"ask":null})", true, ""},
      {R"({"cmd":5})", false, ""},
      {R"({"cmd":"notify","ask":"yes"})", false, ""},
      {R"([1])", false, ""},
  };
  // A null counts as absent, so cmd stays empty. A number where a string belongs, a string where a
  // bool belongs, or a top-level array makes the whole decode fail, and cmd is then not checked.
  for (const auto& c : cases) {
    auto j = base::ParseJSON(c.json);
    ASSERT_TRUE(j.ok()) << c.json;
    auto r = status::Request::FromJson(*j);
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    if (r.ok()) {
      EXPECT_EQ(r->cmd, c.cmd);
    }
  }
}

TEST(StatusJson, ResponseKeysInOrder) {
  // ok always comes first. error appears only after Fail. The nested status is written before
  // notifyResult even though it is assigned after it.
  status::Response r = status::Response::Ok();
  EXPECT_EQ(base::Marshal(r.ToJson()), R"({"ok":true})");
  r = status::Response::Fail("token required");
  EXPECT_EQ(base::Marshal(r.ToJson()), R"({"ok":false,"error":"token required"})");
  r = status::Response::Ok();
  r.notify_result = "yes";
  r.status = status::Status{};
  EXPECT_EQ(base::Marshal(r.ToJson()),
            R"({"ok":true,"status":{"state":"starting","clients":0,"version":"","portal":"","hostName":"",)"
            R"("paired":false},"notifyResult":"yes"})");
}

}  // namespace
