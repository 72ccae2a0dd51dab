/*
 * Tests the channel frame layer. A frame is a 4-byte header (type, big-endian session id, flags)
 * followed by the payload. Payloads longer than one chunk are split into frames flagged first,
 * middle and last, and the Reassembler joins them back. The ChannelWriter keeps each chunked
 * message, or a locked sequence of frames, together on the sender, even when threads send at the
 * same time. RecordingSender stands in for the channel and can refuse one chosen call.
 */
#include "datachannel/frame.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace datachannel {
namespace {

// Records every frame it is given; can refuse the n-th one.
class RecordingSender : public DCSender {
 public:
  // Refused calls are counted too, so calls shows how far a send went. fail_at 0 never refuses.
  // The lock matters because several threads send at once.
  base::Error Send(std::string_view frame) override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    if (fail_at != 0 && calls == fail_at) return base::Error("send queue full");
    frames.emplace_back(frame);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> frames;
  size_t calls = 0;
  size_t fail_at = 0;
};

TEST(FrameTest, EncodeWritesHeaderAndPayload) {
  // Session id 0x1234 is written high byte first, 0x12 then 0x34.
  std::string f = Encode(0x21, 0x1234, 3, "abc");
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x21);
  EXPECT_EQ(static_cast<uint8_t>(f[1]), 0x12);
  EXPECT_EQ(static_cast<uint8_t>(f[2]), 0x34);
  EXPECT_EQ(static_cast<uint8_t>(f[3]), 3);
  EXPECT_EQ(f.substr(4), "abc");
  EXPECT_EQ(Encode(0x10, 0, 0, "").size(), 4u);
}

TEST(FrameTest, DecodeTable) {
  struct Case {
    std::string data;
    bool ok;
    uint8_t type;
    uint16_t sid;
    uint8_t flags;
    std::string payload;
  };
  // Any input under 4 bytes fails with kErrShortMessage; exactly 4 bytes decodes with an empty
  // payload.
  std::vector<Case> cases = {
      {"", false, 0, 0, 0, ""},
      {std::string("\x10\x00", 2), false, 0, 0, 0, ""},
      {std::string("\x10\x00\x01", 3), false, 0, 0, 0, ""},
      {std::string("\x15\x12\x34\x00", 4), true, 0x15, 0x1234, 0, ""},
      {std::string("\xff\xff\xfe\x02{}", 6), true, 0xFF, 0xFFFE, 2, "{}"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.data);
    ASSERT_EQ(r.ok(), c.ok) << c.data.size();
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "message too short");
      EXPECT_TRUE(r.error().Is(kErrShortMessage));
      continue;
    }
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->session_id, c.sid);
    EXPECT_EQ(r->flags, c.flags);
    EXPECT_EQ(r->payload, c.payload);
  }
  // The payload is a view into the message, not a copy.
  std::string msg = Encode(1, 2, 0, "payload");
  auto r = Decode(msg);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->payload.data(), msg.data() + 4);
}

TEST(FrameTest, ChunkingTable) {
  struct Case {
    size_t len;
    std::vector<uint8_t> flags;
    std::vector<size_t> sizes;  // frame sizes
  };
  // Each frame carries at most 65532 payload bytes (65536 minus the 4-byte header). Flag 0 means
  // whole, 1 first, 3 middle and 2 last. For example, 131065 is 2·65532 + 1, giving two full
  // frames and a 5-byte last one. For 200000, three full chunks take 196596 bytes, so the last
  // frame is 3404 + 4 bytes.
  std::vector<Case> cases = {
      {0, {0}, {4}},
      {1, {0}, {5}},
      {65532, {0}, {65536}},
      {65533, {1, 2}, {65536, 5}},
      {131064, {1, 2}, {65536, 65536}},
      {131065, {1, 3, 2}, {65536, 65536, 5}},
      {200000, {1, 3, 3, 2}, {65536, 65536, 65536, 200000 - 3 * 65532 + 4}},
  };
  for (const auto& c : cases) {
    RecordingSender s;
    std::string payload(c.len, '\0');
    // A varying byte pattern makes misordered or lost pieces show up in the joined payload.
    for (size_t i = 0; i < c.len; ++i) payload[i] = static_cast<char>(i * 7);
    ASSERT_FALSE(SendChunkedRaw(s, 0x65, 0x1234, payload));
    ASSERT_EQ(s.frames.size(), c.flags.size()) << c.len;
    std::string joined;
    for (size_t i = 0; i < s.frames.size(); ++i) {
      auto f = Decode(s.frames[i]);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(f->type, 0x65);
      EXPECT_EQ(static_cast<uint8_t>(s.frames[i][1]), 0x12);
      EXPECT_EQ(static_cast<uint8_t>(s.frames[i][2]), 0x34);
      EXPECT_EQ(f->flags, c.flags[i]) << c.len << " frame " << i;
      EXPECT_EQ(s.frames[i].size(), c.sizes[i]) << c.len << " frame " << i;
      joined.append(f->payload);
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(FrameTest, FailedFrameAbortsChunkedMessageAndLogsOnce) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  base::SetLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.push_back(l);
  });
  RecordingSender s;
  s.fail_at = 2;
  ChannelWriter w(s, "control");
  // A refusal at frame 2 of 4 stops the message. No further frames are tried, the sender's error
  // is returned, and exactly one log line names the type, the frame and the count.
  base::Error err = w.SendChunked(0x63, 0, std::string(4 * kChunkPayload, 'x'));
  base::SetLogSink(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "send queue full");
  EXPECT_EQ(s.calls, 2u);  // nothing after the refused frame
  ASSERT_EQ(s.frames.size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("control: send of type 0x63"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("aborted at frame 2 of 4: send queue full"), std::string::npos) << lines[0];
}

TEST(FrameTest, ConcurrentChunkedSendsOfOneTypeAndSessionArriveIntact) {
  RecordingSender s;
  ChannelWriter w(s, "control");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5;
  std::vector<std::string> payloads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's payload differs in length and content, so a reassembled message identifies its
    // sender. Every message spans four frames.
    std::string p(3 * kChunkPayload + 100 + t, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('A' + t + (i % 13));
    payloads.push_back(p);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_FALSE(w.SendChunked(0x65, 7, payloads[t]));
    });
  }
  for (auto& th : threads) th.join();
  Reassembler r;
  std::vector<int> seen(kThreads, 0);
  // The writer keeps each message's frames together on the sender. Otherwise pieces of messages
  // with the same type and session would mix, and no reassembly would match a payload.
  for (const auto& f : s.frames) {
    auto out = r.Feed(f);
    ASSERT_TRUE(out.ok()) << out.error().message();
    if (!out->has_value()) continue;
    const auto& m = **out;
    EXPECT_EQ(m.type, 0x65);
    EXPECT_EQ(m.session_id, 7);
    bool matched = false;
    for (int t = 0; t < kThreads; ++t) {
      if (m.payload == payloads[t]) {
        ++seen[t];
        matched = true;
      }
    }
    EXPECT_TRUE(matched) << "a reassembled message matches none sent";
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kPerThread);
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(FrameTest, SequenceKeepsSeveralMessagesTogether) {
  RecordingSender s;
  ChannelWriter w(s, "control");
  std::thread other;
  {
    // While seq lives, other chunked sends on the writer wait. The 0x63 from the other thread is
    // only sent after the closing brace.
    auto seq = w.Lock();
    ASSERT_FALSE(seq.SendChunked(0x76, 0, "{}"));
    other = std::thread([&] { ASSERT_FALSE(w.SendChunked(0x63, 0, "[]")); });
    // The other chunked message waits for the sequence to end.
    ASSERT_FALSE(seq.SendFrame(Encode(0x77, 0, kFlagFirst, "a")));
    ASSERT_FALSE(seq.SendFrame(Encode(0x77, 0, kFlagLast, "b")));
  }
  other.join();
  ASSERT_EQ(s.frames.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(s.frames[0][0]), 0x76);
  EXPECT_EQ(static_cast<uint8_t>(s.frames[1][0]), 0x77);
  EXPECT_EQ(static_cast<uint8_t>(s.frames[2][0]), 0x77);
  EXPECT_EQ(static_cast<uint8_t>(s.frames[3][0]), 0x63);
}

TEST(FrameTest, ReassemblerRejectsStrayChunks) {
  // The limit of 100 bytes applies to one reassembled message.
  Reassembler r(100);
  auto a = r.Feed(Encode(1, 0, kFlagMiddle, "x"));
  EXPECT_FALSE(a.ok());
  auto b = r.Feed(Encode(1, 0, kFlagLast, "x"));
  EXPECT_FALSE(b.ok());
  ASSERT_TRUE(r.Feed(Encode(1, 0, kFlagFirst, std::string(60, 'a'))).ok());
  // 60 + 60 bytes passes the limit. The partial message is dropped, so nothing stays pending.
  auto c = r.Feed(Encode(1, 0, kFlagMiddle, std::string(60, 'a')));
  EXPECT_FALSE(c.ok());  // over the limit: dropped
  EXPECT_EQ(r.Pending(), 0u);
  auto d = r.Feed(Encode(2, 9, 0x7, "whole"));  // unknown flags: a whole message
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->payload, "whole");
  EXPECT_FALSE(r.Feed("ab").ok());
}

}  // namespace
}  // namespace datachannel
