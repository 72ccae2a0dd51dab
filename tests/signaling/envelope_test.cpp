#include <gtest/gtest.h>

#include "signaling/envelope.h"

namespace {

TEST(Envelope, MarshalLeavesOutEmptyMembers) {
  // Each case pairs an envelope, given as type, from, to and payload text, with its exact
  // serialized form, so key order is checked too.
  struct Case {
    signaling::Envelope env;
    std::string want;
  } cases[] = {
      {{"pong", "", "", ""}, R"({"type":"pong"})"},
      {{"answer", "", "client:c1", R"({"sdp":"v=0","type":"answer"})"},
       R"({"type":"answer","to":"client:c1","payload":{"sdp":"v=0","type":"answer"}})"},
      {{"push", "x", "", "null"}, R"({"type":"push","from":"x","payload":null})"},
      {{"t<&>", "", "", ""}, R"({"type":"t\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) {
    auto got = signaling::MarshalEnvelope(c.env);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  // The payload is embedded as JSON rather than as a string, so payload text that does not parse
  // makes marshalling fail.
  EXPECT_FALSE(signaling::MarshalEnvelope({"x", "", "", "{not json"}).ok());
}

TEST(Envelope, Parse) {
  // "extra" is ignored. payload comes back as the nested object's compact JSON text, and a missing
  // "to" is empty.
  auto env = signaling::ParseEnvelope(R"({"type":"offer","from":"client:abc","payload":{"sdp":"v=0","type":"offer"},"extra":1})");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->type, "offer");
  EXPECT_EQ(env->from, "client:abc");
  EXPECT_EQ(env->to, "");
  EXPECT_EQ(env->payload, R"({"sdp":"v=0","type":"offer"})");
  // Each input is rejected: not JSON, an array, a non-string type, a non-string from, and a bare
  // string.
  for (const char* bad : {"not json", "[1,2]", R"({"type":5})", R"({"type":"x","from":[]})", "\"str\""}) {
    EXPECT_FALSE(signaling::ParseEnvelope(bad).ok()) << bad;
  }
}

TEST(Envelope, PayloadTypes) {
  signaling::SDPPayload sdp;
  sdp.type = "answer";
  sdp.encrypted_sdp = "enc";
  sdp.nonce = "n";
  sdp.ephemeral_pub_key = "k";
  sdp.e2e = true;
  // The key order shows the members are written in a fixed order.
  EXPECT_EQ(base::Marshal(signaling::ToJson(sdp)),
            R"({"type":"answer","encryptedSdp":"enc","nonce":"n","ephemeralPubKey":"k","e2e":true})");
  auto back = signaling::ParseSDPPayload(base::Marshal(signaling::ToJson(sdp)));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->e2e);
  EXPECT_EQ(back->encrypted_sdp, "enc");

  signaling::ICEPayload ice{"candidate:1 1 udp 1 1.2.3.4 5 typ host", "0", 0};
  EXPECT_EQ(base::Marshal(signaling::ToJson(ice)),
            R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":0})");
  // sdpMLineIndex values such as 70000 and -1 are rejected, not wrapped or clamped.
  EXPECT_FALSE(signaling::ParseICEPayload(R"({"sdpMLineIndex":70000})").ok());
  EXPECT_FALSE(signaling::ParseICEPayload(R"({"sdpMLineIndex":-1})").ok());

  // Default caps marshal as null, not as an empty array.
  EXPECT_EQ(base::Marshal(signaling::ToJson(signaling::HostCaps{})), R"({"caps":null,"ethernet":false,"battery":false})");
  EXPECT_EQ(base::Marshal(signaling::ToJson(signaling::HostCaps{{"claude", "codex"}, true, false})),
            R"({"caps":["claude","codex"],"ethernet":true,"battery":false})");

  signaling::PushPayload push;
  push.title = "t";
  push.body = "b";
  push.session_id = "s";
  push.host_name = "h";
  push.thread_id = "th";
  push.notify_ask = true;
  EXPECT_EQ(base::Marshal(signaling::ToJson(push)),
            R"({"title":"t","body":"b","sessionId":"s","hostName":"h","threadId":"th","notifyAsk":true})");
}

}  // namespace
