/*
 * Checks how ClientEvents turns channel, disconnect and dead-client notices into calls on its
 * callbacks. Peers stands in for every callback: each one appends a line to calls, and peer_count
 * returns count. The test sets count by hand, except where close_peer lowers it. After each event
 * the client total comes from peer_count, and only a total of zero adds the stop-stream,
 * privacy-off and destroy-vd calls, in that order.
 */
#include "app/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace app {
namespace {

struct Peers {
  std::vector<std::string> calls;
  int count = 0;
  ClientEvents Events() {
    ClientEvents e;
    e.router_disconnect = [this](const std::string& c) { calls.push_back("router-disconnect " + c); };
    e.peer_count = [this] { return count; };
    e.close_peer = [this](const std::string& c) {
      calls.push_back("close " + c);
      --count;  // the peer manager takes it out of its table
    };
    e.set_clients = [this](int64_t n) { calls.push_back("clients " + std::to_string(n)); };
    e.client_left = [this](const std::string& c) { calls.push_back("left " + c); };
    e.stop_stream = [this] { calls.push_back("stop-stream"); };
    e.disable_privacy = [this] { calls.push_back("privacy-off"); };
    e.destroy_virtual_display = [this] { calls.push_back("destroy-vd"); };
    return e;
  }
};

TEST(ClientEvents, LastClientLeavingStopsStream) {
  std::vector<std::string> lines;
  base::SetLogSink([&](const std::string& l) { lines.push_back(l); });
  Peers p;
  p.count = 2;
  auto e = p.Events();
  e.ChannelArrived("a");
  // A second arrival of the same id is reported again rather than ignored, and the total is still
  // whatever peer_count returns.
  e.ChannelArrived("a");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"clients 2", "clients 2"}));
  p.calls.clear();
  p.count = 1;
  e.Disconnected("a");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"router-disconnect a", "left a", "clients 1"}));
  p.calls.clear();
  // Disconnected does not lower count itself, so the test sets it to zero to stand for a peer
  // table whose last client has left.
  p.count = 0;
  e.Disconnected("b");
  EXPECT_EQ(p.calls,
            (std::vector<std::string>{"router-disconnect b", "left b", "clients 0", "stop-stream", "privacy-off",
                                      "destroy-vd"}));
  base::SetLogSink(nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("streaming stopped: no clients"), std::string::npos);
}

TEST(ClientEvents, DeadClientIsRoutedLikeADisconnect) {
  std::vector<std::string> lines;
  base::SetLogSink([&](const std::string& l) { lines.push_back(l); });
  Peers p;
  p.count = 1;
  auto e = p.Events();
  // Dark on its own reaches none of the callbacks.
  e.Dark("c9");
  EXPECT_TRUE(p.calls.empty());
  // Dead closes the peer before anything else, and that close lowers count from 1 to 0, which is
  // why the disconnect path that follows ends the stream.
  e.Dead("c9");
  base::SetLogSink(nullptr);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"close c9", "router-disconnect c9", "left c9", "clients 0",
                                               "stop-stream", "privacy-off", "destroy-vd"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("client c9 dead, closing peer"), std::string::npos);
}

}  // namespace
}  // namespace app
