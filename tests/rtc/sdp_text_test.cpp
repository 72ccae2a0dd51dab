// The engine's text helpers: ICE server URLs, candidate lines, the
// advertised message size.
#include <gtest/gtest.h>

#include "rtc/engine/sdp_text.h"

namespace {

using rtcengine::ParseIceServerUrl;

// Each case gives the input, whether parsing succeeds, and the expected URL with the credentials
// removed plus the decoded username and password. Together the cases show the scheme lowercased,
// surrounding spaces trimmed, the query kept, percent escapes in the credentials decoded, a
// missing password left empty, and an empty host or unknown scheme rejected.
TEST(SdpTextTest, IceServerUrls) {
  struct Case {
    const char* in;
    bool ok;
    const char* url;
    const char* user;
    const char* pass;
  } cases[] = {
      {"stun:stun.example.org:3478", true, "stun:stun.example.org:3478", "", ""},
      {"turn:alice:s3cret@turn.example.org:3478", true, "turn:turn.example.org:3478", "alice", "s3cret"},
      {"turns:u%40x:p%3Aq@relay.example.org:443?transport=tcp", true, "turns:relay.example.org:443?transport=tcp",
       "u@x", "p:q"},
      {"turn:1700000000%3Ahost:abc%2Fdef%3D@10.0.0.1:3478?transport=udp", true, "turn:10.0.0.1:3478?transport=udp",
       "1700000000:host", "abc/def="},
      {"TURN:user@host", true, "turn:host", "user", ""},
      {"  stun:host  ", true, "stun:host", "", ""},
      {"http://example.org", false, "", "", ""},
      {"stun:", false, "", "", ""},
      {"turn:user:pass@", false, "", "", ""},
      {"nonsense", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseIceServerUrl(c.in);
    // ASSERT rather than EXPECT, so a wrong success or failure ends the test before got is
    // dereferenced below; streaming c.in names the failing case.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->url, c.url) << c.in;
    EXPECT_EQ(got->username, c.user) << c.in;
    EXPECT_EQ(got->password, c.pass) << c.in;
  }
}

// NormalizeCandidate strips a leading "a=" and the trailing CRLF, returns a bare candidate line
// unchanged, and turns blank input into an empty string.
TEST(SdpTextTest, CandidatesWithOrWithoutPrefix) {
  EXPECT_EQ(rtcengine::NormalizeCandidate("a=candidate:1 1 udp 1 1.2.3.4 5 typ host\r\n"),
            "candidate:1 1 udp 1 1.2.3.4 5 typ host");
  EXPECT_EQ(rtcengine::NormalizeCandidate("candidate:1 1 udp 1 1.2.3.4 5 typ host"),
            "candidate:1 1 udp 1 1.2.3.4 5 typ host");
  EXPECT_EQ(rtcengine::NormalizeCandidate("  "), "");
}

// An existing a=max-message-size value is replaced in place; in these cases the result always uses
// CRLF line ends.
TEST(SdpTextTest, MaxMessageSizeIsSetOrAdded) {
  std::string withAttr =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  EXPECT_EQ(rtcengine::SetMaxMessageSize(withAttr, 4194304),
            "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n"
            "a=max-message-size:4194304\r\n");
  // With bare LF input and no attribute, the lines come back with CRLF and the attribute is
  // inserted right after a=sctp-port, ahead of a=mid.
  std::string without = "v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=sctp-port:5000\na=mid:0\n";
  EXPECT_EQ(rtcengine::SetMaxMessageSize(without, 1000),
            "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n"
            "a=max-message-size:1000\r\na=mid:0\r\n");
  // Text with no application section gets no attribute and comes back unchanged.
  EXPECT_EQ(rtcengine::SetMaxMessageSize("v=0\r\n", 10), "v=0\r\n");
}

}  // namespace
