// Fragment layout and the candidate filter: pure functions, no engine.
#include <gtest/gtest.h>

#include "rtc/candidate_filter.h"
#include "rtc/video.h"

namespace {

using rtc::BuildVideoFragments;
using rtc::VideoFrameInfo;

// Each byte value depends on its position, so a dropped, doubled or reordered payload byte makes
// the joined fragments differ from the picture.
std::vector<uint8_t> Picture(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return p;
}

// Each fragment is 9 header bytes plus up to 204800 payload bytes. So 204801 bytes split into
// 204809 and 10 (1 payload byte plus 9), and an empty picture gives no fragments. Byte 2 is the
// fragment index and byte 3 the count, so 255 fragments is the largest case.
TEST(VideoFragmentsTest, SizesIndexesAndCounts) {
  struct Case {
    size_t size;
    std::vector<size_t> messageSizes;
  } cases[] = {
      {0, {}},
      {1, {10}},
      {204800, {204809}},
      {204801, {204809, 10}},
      {3 * 204800, {204809, 204809, 204809}},
      {255 * 204800, std::vector<size_t>(255, 204809)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto pic = Picture(c.size);
    auto msgs = BuildVideoFragments({7, false, 0, 0, false}, pic);
    ASSERT_EQ(msgs.size(), c.messageSizes.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < msgs.size(); i++) {
      EXPECT_EQ(msgs[i].size(), c.messageSizes[i]);
      EXPECT_EQ(msgs[i][0], 7);
      EXPECT_EQ(msgs[i][1], 0);
      EXPECT_EQ(msgs[i][2], i);
      EXPECT_EQ(msgs[i][3], msgs.size());
      // Payload starts after the 9-byte header. Joining the fragments in index order must give
      // back the picture.
      joined.insert(joined.end(), msgs[i].begin() + 9, msgs[i].end());
    }
    EXPECT_EQ(joined, pic);
  }
}

// kVideoMaxPicture fills exactly 255 fragments. One more byte needs 256, which the count byte
// cannot hold, so BuildVideoFragments returns nothing rather than truncating. The count is a
// ceiling: 60000000 / 204800 ≈ 292.97, which gives 293.
TEST(VideoFragmentsTest, OverLargePictureIsNotCut) {
  EXPECT_EQ(rtc::VideoFragmentCount(rtc::kVideoMaxPicture), 255u);
  EXPECT_EQ(rtc::VideoFragmentCount(rtc::kVideoMaxPicture + 1), 256u);
  EXPECT_EQ(rtc::VideoFragmentCount(60000000), 293u);
  EXPECT_TRUE(BuildVideoFragments({1}, Picture(rtc::kVideoMaxPicture + 1)).empty());
}

// Bytes 0 and 1 are the frame id modulo 65536, little-endian, so 0x12345678 becomes 0x78 0x56.
// Byte 4 takes the first bool as bit 0 and the last as bit 1. Bytes 5-6 and 7-8 hold the two
// numbers little-endian, so 1919 becomes 0x7f 0x07.
TEST(VideoFragmentsTest, HeaderFields) {
  struct Case {
    VideoFrameInfo info;
    std::vector<uint8_t> header;
  } cases[] = {
      {{1, false, 0, 0, false}, {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0}},
      {{65535, false, 0, 0, false}, {0xff, 0xff, 0, 1, 0, 0, 0, 0, 0}},
      {{65536, false, 0, 0, false}, {0x00, 0x00, 0, 1, 0, 0, 0, 0, 0}},  // the id wraps
      {{65537, false, 0, 0, false}, {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0}},
      {{0x12345678, false, 0, 0, false}, {0x78, 0x56, 0, 1, 0, 0, 0, 0, 0}},
      {{2, true, 0, 0, false}, {0x02, 0x00, 0, 1, 1, 0, 0, 0, 0}},
      {{2, false, 5, 6, true}, {0x02, 0x00, 0, 1, 2, 5, 0, 6, 0}},
      {{3, true, 1919, 1079, true}, {0x03, 0x00, 0, 1, 3, 0x7f, 0x07, 0x37, 0x04}},
      {{3, false, 65535, 1, false}, {0x03, 0x00, 0, 1, 0, 0xff, 0xff, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.frameID);
    auto msgs = BuildVideoFragments(c.info, Picture(100));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(msgs[0].begin(), msgs[0].begin() + 9), c.header);
  }
}

// The table shows the rules. 172.17. matches only after a space. .local is case-insensitive, but
// .localdomain does not match. fe80: matches as the address, not inside one. Interface names match
// case-insensitively anywhere in the line, as the last case shows with "tun" inside a ufrag value.
TEST(CandidateFilterTest, Table) {
  struct Case {
    const char* candidate;
    bool filtered;
  } cases[] = {
      {"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host", false},
      {"candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host", false},
      {"candidate:2 1 udp 1686052607 203.0.113.5 40000 typ srflx raddr 192.168.1.20 rport 54321", false},
      {"candidate:1 1 udp 2122260223 172.17.0.1 54321 typ host", true},
      {"candidate:1 1 udp 2122260223 172.18.0.1 54321 typ host", false},
      {"candidate:1 1 udp 2122260223 10.0.0.172.17.5 1 typ host", false},  // no space before 172.17.
      {"candidate:1 1 udp 2122260223 4b2c-a1.local 54321 typ host", true},
      {"candidate:1 1 udp 2122260223 4b2c-a1.LOCAL 54321 typ host", true},
      {"candidate:1 1 udp 2122260223 myhost.localdomain 54321 typ host", false},
      {"candidate:1 1 udp 2122260223 fe80::1 54321 typ host", true},
      {"candidate:1 1 udp 2122260223 FE80::1 54321 typ host", true},
      {"candidate:1 1 udp 2122260223 2001:db8::fe80 54321 typ host", false},
      {"candidate:1 1 udp 2122260223 10.1.1.1 54321 typ host network-name docker0", true},
      {"candidate:1 1 udp 2122260223 10.1.1.1 54321 typ host network-name br-1a2b", true},
      {"candidate:1 1 udp 2122260223 10.1.1.1 54321 typ host network-name veth9", true},
      {"candidate:1 1 udp 2122260223 100.64.0.1 54321 typ host network-name tailscale0", true},
      {"candidate:1 1 udp 2122260223 10.8.0.1 54321 typ host network-name tun0", true},
      {"candidate:1 1 udp 2122260223 10.8.0.1 54321 typ host network-name TAP0", true},
      {"candidate:1 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active", false},
      {"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0 ufrag tunX", true},  // plain substring
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::ShouldFilterCandidate(c.candidate), c.filtered) << c.candidate;
}

}  // namespace
