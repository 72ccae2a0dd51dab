/*
 * Unit tests for the host's app layer. They cover routing signaling envelopes to their handlers,
 * splitting client and host addresses, detecting battery and wired links from fake sysfs and route
 * files, building the host-caps payload and log line, and building the portal URL. Fakes fills
 * every DispatchDeps callback with a lambda that appends a text line to `calls`. Each dispatch
 * test then compares that ordered list, and the lines caught by LogCapture, with a table of
 * expectations. The table test builds fresh Fakes and a fresh capture for each case, so no case
 * sees another's calls or log lines.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/portal_url.h"
#include "base/json.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;

using testsupport::LogCapture;

// Every component the dispatcher reaches, recording what it was given.
struct Fakes {
  // One line for each callback invocation, in call order, built as "<verb> <arguments>".
  std::vector<std::string> calls;
  // Bytes written to each session, appended on every write, so writes to one key concatenate.
  std::map<std::string, std::string> writes;  // session key -> bytes written
  // When false, `stash_sync` and `relay_route.stash` are left unset, so tests can check what
  // Dispatch does when no stash is wired in.
  bool stash = true;
  // The value `has_usage_monitor` returns; it decides whether usage-data also goes to
  // `ingest_usage`.
  bool monitor = false;

  DispatchDeps Deps() {
    DispatchDeps d;
    d.host_name = "alpha";
    d.handle_offer = [this](const std::string& c, const std::string& p) -> base::Error {
      calls.push_back("offer " + c + " " + p);
      // "bad" is the only client ID that fails; the table expects Dispatch to log that error after
      // the prefix "handle offer: ".
      if (c == "bad") return base::Errorf("no such thing");
      return {};
    };
    d.handle_ice = [this](const std::string& c, const std::string& p) -> base::Error {
      calls.push_back("ice " + c + " " + p);
      return {};
    };
    d.host_offer = [this](const std::string& h, const std::string& p) { calls.push_back("host-offer " + h + " " + p); };
    // host-answer and host-ice record only the host name, so the tables never check their
    // payloads.
    d.host_answer = [this](const std::string& h, const std::string& p) { calls.push_back("host-answer " + h); };
    d.host_ice = [this](const std::string& h, const std::string& p) { calls.push_back("host-ice " + h); };
    d.update_host_peers = [this](const std::vector<std::string>& hs) { calls.push_back("peers [" + Join(hs) + "]"); };
    d.set_online_hosts = [this](const std::vector<std::string>& hs) { calls.push_back("online [" + Join(hs) + "]"); };
    if (stash) {
      d.stash_sync = [this](const std::string& h) { calls.push_back("sync " + h); };
      d.relay_route.stash = [this](const std::string& h, const std::string& m) { calls.push_back("stash " + h); };
    }
    d.relay_route.relay = [this](const std::string& h, const std::string& m) { calls.push_back("relay " + h); };
    // Runs the task inline, so work Dispatch hands to `spawn` (the per-host stash syncs) shows up
    // in `calls` before Dispatch returns.
    d.spawn = [](std::function<void()> fn) { fn(); };
    d.find_session = [this](const std::string& key) -> std::optional<SessionTarget> {
      // Only "k-1" and "k-2" resolve, with IDs 1 and 2. Any other key acts as an unknown session,
      // and `nullopt` means nothing is written or approved.
      if (key != "k-1" && key != "k-2") return std::nullopt;
      SessionTarget t;
      t.id = key == "k-1" ? 1 : 2;
      t.write = [this, key](std::string_view b) -> base::Error {
        writes[key] += std::string(b);
        return {};
      };
      // Records the approval as the key plus the marshaled JSON, so the table can check the exact
      // object Dispatch builds from the response.
      t.approve = [this, key](const base::Json& j) { calls.push_back("approve " + key + " " + base::Marshal(j)); };
      return t;
    };
    d.resolve_notify_ask = [this](const std::string& id, const std::string& a) { calls.push_back("ask " + id + "=" + a); };
    d.resolve_approval = [this](const std::string& id) { calls.push_back("resolved " + id); };
    d.has_usage_monitor = [this] { return monitor; };
    d.ingest_usage = [this](const std::string& p) { calls.push_back("ingest " + p); };
    d.set_role = [this](const std::string& r, bool a) { calls.push_back("role " + r + (a ? " on" : " off")); };
    d.set_usage_data = [this](const std::string& p) { calls.push_back("usage " + p); };
    return d;
  }
  static std::string Join(const std::vector<std::string>& v) {
    std::string s;
    // Joins with commas and no spaces: {"b","d"} gives "b,d", and an empty list gives "", so the
    // call reads "online []".
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  }
};

TEST(Dispatch, EnvelopeTable) {
  struct Case {
    signaling::Envelope env;
    std::vector<std::string> calls;
    // An empty string turns the log check off for that case; it does not assert that nothing was
    // logged.
    std::string log;  // a line that must be logged ("" for none)
  } cases[] = {
      {{"offer", "client:abc", "", R"({"sdp":"x"})"}, {R"(offer abc {"sdp":"x"})"}, ""},
      {{"offer", "abc", "", "{}"}, {"offer abc {}"}, ""},
      {{"offer", "client:bad", "", "{}"}, {"offer bad {}"}, "handle offer: no such thing"},
      {{"ice-candidate", "client:c1", "", "{}"}, {"ice c1 {}"}, ""},
      {{"host-offer", "host:beta", "", "{}"}, {"host-offer beta {}"}, ""},
      {{"host-answer", "host:beta", "", "{}"}, {"host-answer beta"}, ""},
      {{"host-ice-candidate", "host:beta", "", "{}"}, {"host-ice beta"}, ""},
      // Host-link envelopes from anyone but a host never reach the link manager.
      {{"host-offer", "client:beta", "", "{}"}, {}, "signaling: dropped host-offer from \"client:beta\": not a host"},
      {{"host-answer", "beta", "", "{}"}, {}, "signaling: dropped host-answer from \"beta\": not a host"},
      {{"host-ice-candidate", "", "", "{}"}, {}, "signaling: dropped host-ice-candidate from \"\": not a host"},
      // Prompt responses: exactly the key to the session of that key.
      {{"prompt-response", "client:x", "", R"({"sessionId":"k-2","key":"y"})"}, {}, "prompt-respond: session=2 key=\"y\""},
      {{"prompt-response", "client:x", "", R"({"sessionId":"k-2","key":""})"}, {}, ""},
      {{"prompt-response", "client:x", "", R"({"sessionId":"k-9","key":"y"})"}, {}, ""},
      {{"prompt-response", "client:x", "", "not json"}, {}, ""},
      // Approval responses reach the session and then the notifier; an
      // unknown session reaches nobody.
      {{"approval-response", "", "", R"({"sessionId":"k-1","approvalId":"a7","decision":"allow"})"},
       {R"(approve k-1 {"id":"a7","decision":"allow"})", "resolved a7"},
       "approval-respond: session=1 id=a7 decision=allow"},
      {{"approval-response", "", "", R"({"sessionId":"nope","approvalId":"a7","decision":"allow"})"}, {}, ""},
      {{"approval-response", "", "", R"({"sessionId":"k-1","approvalId":"","decision":"allow"})"}, {}, ""},
      {{"notify-response", "", "", R"({"notifyId":"n1","answer":"yes"})"}, {"ask n1=yes"}, "notify-respond: id=n1 answer=yes"},
      {{"notify-response", "", "", R"({"answer":"yes"})"}, {}, ""},
      // Host lists: online hosts other than this one, to relay and peers, then a stash sync.
      {{"host-list", "", "", R"({"hosts":[{"name":"alpha","online":true},{"name":"b","online":true},)"
                              R"({"name":"c","online":false},{"name":"d","online":true}]})"},
       {"online [b,d]", "peers [b,d]", "sync b", "sync d"},
       "signaling: received host-list from portal"},
      {{"host-list", "", "", R"({"hosts":[]})"}, {"online []", "peers []"}, ""},
      {{"host-list", "", "", "[]"}, {}, "signaling: received host-list from portal"},
      // Relay routing.
      {{"host-relay", "host:b", "", R"({"stash":true,"x":1})"}, {"stash b"}, ""},
      {{"host-relay", "host:b", "", R"({"stash":"true"})"}, {"relay b"}, ""},
      {{"host-relay", "host:b", "", R"({"data":null,"stash":false,"type":"manifest-req"})"}, {"relay b"}, ""},
      {{"host-relay", "host:b", "", R"({"op":"qsh"})"}, {"relay b"}, ""},
      {{"host-relay", "host:b", "", "[1]"}, {"relay b"}, ""},
      // Usage without a monitor still reaches the router.
      {{"usage-data", "", "", R"({"current":{}})"}, {R"(usage {"current":{}})"}, ""},
      {{"role", "", "", R"({"role":"claude-poller","active":true})"}, {}, "signaling: role claude-poller active=true"},
      // Types the host does not expect.
      {{"answer", "client:x", "", "{}"}, {}, "signaling: unhandled message type: answer"},
      {{"push", "", "", "{}"}, {}, "signaling: unhandled message type: push"},
      {{"what\never", "", "", "{}"}, {}, "signaling: unhandled message type: "},
  };
  // A fresh Fakes and LogCapture for each case keep calls, writes and log lines from leaking
  // between cases.
  for (const auto& c : cases) {
    Fakes f;
    LogCapture log;
    DispatchDeps d = f.Deps();
    Dispatch(d, c.env);
    EXPECT_EQ(f.calls, c.calls) << c.env.type << " " << c.env.payload;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << c.env.type << ": " << c.log;
    }
    // For prompt responses, exactly "y" must reach k-2, and only in the case that expects the
    // "prompt-respond" line. An empty key, an unknown session and bad JSON must write nothing.
    if (c.env.type == "prompt-response") {
      std::map<std::string, std::string> want;
      if (c.log.find("prompt-respond") != std::string::npos) want["k-2"] = "y";
      EXPECT_EQ(f.writes, want) << c.env.payload;
    }
    // The last table case has a newline inside its type, so this check catches any handler that
    // lets such text split a log line.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// With a usage monitor, usage-data goes first to `ingest_usage` and then to `set_usage_data`. With
// no stash wired in, a relay marked `"stash":true` falls back to `relay`, and host-list starts no
// sync tasks.
TEST(Dispatch, MonitorAndStashPresence) {
  Fakes f;
  f.monitor = true;
  f.stash = false;
  DispatchDeps d = f.Deps();
  Dispatch(d, {"usage-data", "", "", "{}"});
  Dispatch(d, {"role", "", "", R"({"role":"codex-poller","active":false})"});
  Dispatch(d, {"host-relay", "host:b", "", R"({"stash":true})"});  // no stash: the relay
  Dispatch(d, {"host-list", "", "", R"({"hosts":[{"name":"b","online":true}]})"});  // no sync task
  EXPECT_EQ(f.calls, (std::vector<std::string>{"ingest {}", "usage {}", "role codex-poller off", "relay b",
                                                "online [b]", "peers [b]"}));
}

// Only the exact prefix "client:" or "host:" is stripped, each by its own function; any other
// string comes back unchanged.
TEST(Dispatch, Addresses) {
  EXPECT_EQ(ExtractClientID("client:abc"), "abc");
  EXPECT_EQ(ExtractClientID("abc"), "abc");
  EXPECT_EQ(ExtractClientID("host:abc"), "host:abc");
  EXPECT_EQ(ExtractHostName("host:beta"), "beta");
  EXPECT_EQ(ExtractHostName("client:beta"), "client:beta");
}

// The power and net directories start empty and the route file is absent; each test builds only
// the entries it needs.
class StabilityTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-stab"};
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "power");
    fs::create_directories(root_ / "net");
  }
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  Stability Detect() {
    // The arguments are the power-supply directory, the route table file and the network-interface
    // directory, all under the test's root.
    return DetectStability((root_ / "power").string(), (root_ / "route").string(), (root_ / "net").string());
  }
  fs::path root_;
};

TEST_F(StabilityTest, BatteryAndDefaultRoute) {
  const std::string header = "Iface\tDestination\tGateway\tFlags\n";
  // Empty directories and no route file give false for both flags.
  EXPECT_FALSE(Detect().battery);
  EXPECT_FALSE(Detect().ethernet);  // no route file

  fs::create_directories(root_ / "power" / "AC");
  fs::create_directories(root_ / "power" / "bat0");
  fs::create_directories(root_ / "power" / "xBAT1");
  // "AC", lowercase "bat0" and "xBAT1" do not count as a battery; the next line shows that "BAT0"
  // does.
  EXPECT_FALSE(Detect().battery);
  fs::create_directories(root_ / "power" / "BAT0");
  EXPECT_TRUE(Detect().battery);

  // The first default route decides: wireless first means no Ethernet.
  fs::create_directories(root_ / "net" / "wlan0" / "wireless");
  fs::create_directories(root_ / "net" / "eth0");
  // The first row is not a default route, because its destination is nonzero. The first row with
  // destination 00000000 is wlan0, which has a `wireless` folder, so the later eth0 route does not
  // count.
  Write(root_ / "route", header + "wlan0\t0010A8C0\t00000000\t0001\nwlan0\t00000000\t0100A8C0\t0003\n"
                                  "eth0\t00000000\t0100A8C0\t0003\n");
  EXPECT_FALSE(Detect().ethernet);
  Write(root_ / "route", header + "eth0\t00000000\t0100A8C0\t0003\nwlan0\t00000000\t0100A8C0\t0003\n");
  EXPECT_TRUE(Detect().ethernet);
  // With no header line, the first row is skipped as the header, no default route is left and the
  // result is false.
  Write(root_ / "route", "eth0\t00000000\t0100A8C0\t0003\n");  // only a header line
  EXPECT_FALSE(Detect().ethernet);
  // tun9 has no folder under `net` at all, and this short row is still taken as its default route;
  // with no wireless folder the result is wired.
  Write(root_ / "route", header + "tun9\t00000000\t0\n");  // virtual, no wireless folder: wired
  EXPECT_TRUE(Detect().ethernet);
}

TEST(HostCaps, PayloadAndLogLine) {
  // With no caps the list marshals as null, not [], while the log line still prints "caps=[]".
  auto none = BuildHostCaps(false, false, {true, false});
  EXPECT_EQ(base::Marshal(signaling::ToJson(none)), R"({"caps":null,"ethernet":true,"battery":false})");
  EXPECT_EQ(HostCapsLogLine(none), "signaling: sent host-caps: caps=[] ethernet=true battery=false");
  auto both = BuildHostCaps(true, true, {false, true});
  EXPECT_EQ(base::Marshal(signaling::ToJson(both)), R"({"caps":["claude","codex"],"ethernet":false,"battery":true})");
  EXPECT_EQ(HostCapsLogLine(both), "signaling: sent host-caps: caps=[claude codex] ethernet=false battery=true");
}

// The version is always appended. `name` is added only when non-empty, and `e2e=1` with `e2e_fp`
// only when a fingerprint is given. An existing query is extended with "&". Values are
// form-encoded: "my desk&co=1" becomes "my+desk%26co%3D1".
TEST(PortalURL, QueryValuesEncoded) {
  struct Case {
    std::string url, name, fp, want;
  } cases[] = {
      {"wss://p/ws/host", "desk", "ab12cd34", "wss://p/ws/host?name=desk&version=v0.9.12&e2e=1&e2e_fp=ab12cd34"},
      {"wss://p/ws/host", "", "", "wss://p/ws/host?version=v0.9.12"},
      {"wss://p/ws/host?x=1", "desk", "", "wss://p/ws/host?x=1&name=desk&version=v0.9.12"},
      {"ws://h/ws/host", "my desk&co=1", "", "ws://h/ws/host?name=my+desk%26co%3D1&version=v0.9.12"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildPortalURL(c.url, c.name, "v0.9.12", c.fp), c.want) << c.name;
}

}  // namespace
}  // namespace app
