/*
 * Checks the user settings value (mute rule, bridge rule, JSON form and equality) and the path a
 * settings change takes. FakeDocs keeps bodies per name and runs the subscribers of a name
 * synchronously when that name is published. DistStore subscribes to "settings" when it is built,
 * parses each published body, and updates Cache. Cache calls its subscribers only when the parsed
 * settings differ from what it holds. Because delivery is synchronous, each assertion can directly
 * follow a Publish.
 */
#include "usersettings/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/log.h"

namespace usersettings {
namespace {

class FakeDocs : public SharedDocs {
 public:
  // operator[] returns an empty body for a name never set.
  std::string Body(const std::string& name) override { return bodies[name]; }
  void Subscribe(const std::string& name, std::function<void(const std::string&)> fn) override {
    subs[name].push_back(std::move(fn));
  }
  void Publish(const std::string& name, const std::string& body) {
    bodies[name] = body;
    // Subscribers run in order of subscription, before Publish returns.
    for (auto& fn : subs[name]) fn(body);
  }
  std::map<std::string, std::string> bodies;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> subs;
};

TEST(Settings, IsMutedAndBridgeRule) {
  struct Case {
    int64_t muted_until;
    int64_t now;
    bool muted;
  } cases[] = {{0, 100, false}, {-1, 100, true}, {-1, 1LL << 40, true}, {99, 100, false}, {100, 100, false},
               {101, 100, true}};
  for (const auto& c : cases) {
    Settings s;
    s.NotifyMutedUntil = c.muted_until;
    EXPECT_EQ(s.IsMuted(c.now), c.muted) << c.muted_until << " at " << c.now;
  }
  // With UseBridge unset, the answer turns true from kBridgeDefaultFrom on. An explicit value wins
  // at any time.
  Settings unset;
  EXPECT_FALSE(unset.ResolveUseBridge(kBridgeDefaultFrom - 1));
  EXPECT_TRUE(unset.ResolveUseBridge(kBridgeDefaultFrom));
  Settings off;
  off.UseBridge = false;
  EXPECT_FALSE(off.ResolveUseBridge(kBridgeDefaultFrom + 1000));
  Settings on;
  on.UseBridge = true;
  EXPECT_TRUE(on.ResolveUseBridge(0));
}

TEST(Settings, UnmarshalAndJson) {
  // An empty body gives the defaults rather than an error.
  auto empty = Unmarshal("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(Equal(*empty, Settings{}));

  // The unknown key "x" is accepted on reading and is not written back by ToJson.
  auto full = Unmarshal(R"({"notifyMutedUntil":-1,"theme":"dark","chatDefaultPermission":"plan",)"
                        R"("termDefaultPermission":"default","usageTrackers":{"claude":true},"useBridge":false,"x":1})");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->NotifyMutedUntil, -1);
  EXPECT_EQ(full->Theme, "dark");
  EXPECT_EQ(full->ChatDefaultPermission, "plan");
  EXPECT_EQ(full->TermDefaultPermission, "default");
  EXPECT_EQ(full->UsageTrackers.at("claude"), true);
  ASSERT_TRUE(full->UseBridge.has_value());
  EXPECT_FALSE(*full->UseBridge);
  EXPECT_EQ(base::Marshal(full->ToJson()),
            R"({"notifyMutedUntil":-1,"theme":"dark","chatDefaultPermission":"plan","termDefaultPermission":"default",)"
            R"("usageTrackers":{"claude":true},"useBridge":false})");
  // Default settings marshal to an empty object, since unset fields are omitted.
  EXPECT_EQ(base::Marshal(Settings{}.ToJson()), "{}");

  // Malformed JSON, a non-object, and any field of the wrong type fail, including a tracker value
  // that is not a bool.
  for (const char* bad : {"{", "[1]", R"({"theme":3})", R"({"useBridge":"yes"})", R"({"notifyMutedUntil":"1"})",
                          R"({"usageTrackers":{"a":1}})"}) {
    EXPECT_FALSE(Unmarshal(bad).ok()) << bad;
  }
}

TEST(Settings, EqualityRule) {
  Settings x, y;
  // A tracker set to false compares like an absent one, so x and y are equal. A true tracker, a
  // UseBridge set to false, or a theme makes the settings differ.
  x.UsageTrackers = {{"x", false}};
  y.UsageTrackers = {{"y", false}};
  EXPECT_TRUE(Equal(x, y));
  y.UsageTrackers = {{"x", true}};
  EXPECT_FALSE(Equal(x, y));
  Settings absent, off;
  off.UseBridge = false;
  EXPECT_FALSE(Equal(absent, off));
  Settings theme;
  theme.Theme = "light";
  EXPECT_FALSE(Equal(absent, theme));
}

TEST(Cache, SubscribersHearOnlyChanges) {
  auto cache = std::make_shared<Cache>();
  auto docs = std::make_shared<FakeDocs>();
  std::vector<std::string> calls;
  cache->Subscribe([&](const Settings& s) { calls.push_back("a:" + s.Theme); });
  cache->Subscribe([&](const Settings& s) {
    calls.push_back("b:" + cache->Get().Theme);  // a subscriber may read the cache
    (void)s;
  });
  DistStore dist(docs, cache);
  // Building DistStore subscribes it to the "settings" document.
  EXPECT_EQ(docs->subs.count("settings"), 1u);

  docs->bodies["settings"] = "{}";
  // A false result means Bootstrap succeeded.
  ASSERT_FALSE(dist.Bootstrap());
  EXPECT_TRUE(calls.empty());  // {} over the defaults changes nothing

  docs->Publish("settings", R"({"theme":"dark"})");  // only the theme: still a change
  EXPECT_EQ(calls, (std::vector<std::string>{"a:dark", "b:dark"}));
  calls.clear();

  std::vector<std::string> lines;
  base::SetLogSink([&](const std::string& line) { lines.push_back(line); });
  // An unparsable body is logged once with the "usersettings: parse: " prefix. The cache keeps its
  // previous value, and no subscriber is called.
  docs->Publish("settings", "not json");
  base::SetLogSink(nullptr);
  EXPECT_EQ(cache->Get().Theme, "dark");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("usersettings: parse: "), std::string::npos) << lines[0];
  EXPECT_TRUE(calls.empty());

  int late = 0;
  // Subscribing does not deliver the current value.
  cache->Subscribe([&](const Settings&) { ++late; });
  EXPECT_EQ(late, 0);
  // Going from dark back to the defaults is a change, so a, b and the late subscriber each run
  // once.
  docs->Publish("settings", "{}");  // back to the defaults: one call each
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(late, 1);
  // An empty body gives the defaults, which equal the current value, so no subscriber runs.
  docs->Publish("settings", "");  // removed: defaults, no change
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace usersettings
