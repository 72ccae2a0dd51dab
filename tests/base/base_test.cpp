/*
 * Unit tests for the base library: Go-style quoting and escaping, integer parsing, strict Base64
 * decoding that reports error offsets, JSON writing and parsing, a bounded blocking queue, a fake
 * clock with timers and stepping, child processes with timeouts and a filtered environment, atomic
 * file writes and the log line format. The tests share only process-wide state. The log test
 * installs a capturing sink and resets it to null before it asserts. The process test sets an
 * environment variable and unsets it at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/queue.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace {

TEST(Strings, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t\r", "\"line\\nnext\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

// Spaces and printable text stay as they are, but newline, carriage return and ESC are escaped, so
// the input cannot open a second line that looks like a log entry of its own.
TEST(Strings, SafeTextEscapesOnlyControls) {
  EXPECT_EQ(base::SafeText("rm -rf /tmp/x"), "rm -rf /tmp/x");
  EXPECT_EQ(base::SafeText("a\nFAKE: line\r\x1b"), "a\\nFAKE: line\\r\\x1b");
}

// With base zero the prefix picks the radix, so 0x, 0o, a bare leading 0 and 0b all read 16 here.
// Underscores are accepted only after a prefix, so "0x1_0" parses but "1_000" fails.
TEST(Strings, ParseIntLikeGoBaseZero) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  } cases[] = {{"16", true, 16},   {"0x10", true, 16},  {"0o20", true, 16}, {"020", true, 16},
               {"0b10000", true, 16}, {"-5", true, -5}, {"1_000", false, 0}, {"0x1_0", true, 16},
               {"abc", false, 0},  {"", false, 0},      {"0", true, 0},     {"99999999999999999999", false, 0}};
  for (const auto& c : cases) {
    auto r = base::ParseInt(c.in, 64);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // The value is read only when both sides expect success, so a wrong ok flag is reported
    // without dereferencing a failed result.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Overflow and bad syntax yield distinct messages.
  EXPECT_EQ(base::ParseInt("99999999999999999999").error().message(), "value out of range");
  EXPECT_EQ(base::ParseInt("abc").error().message(), "parse error");
}

// Lengths 0 to 9 cover each remainder modulo 3 more than once, and the offsets n*7 vary the byte
// values that are encoded.
TEST(Strings, Base64RoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n < 10; ++n) {
    std::string d = all.substr(n * 7, n);
    EXPECT_EQ(*base::Base64Decode(base::Base64Encode(d)), d);
    EXPECT_EQ(*base::Base64URLDecode(base::Base64URLEncode(d)), d);
  }
  // Standard encoding pads to a multiple of four. URL encoding uses - and _ and drops the padding,
  // so two bytes (16 bits) take three characters.
  EXPECT_EQ(base::Base64Encode("ab"), "YWI=");
  EXPECT_EQ(base::Base64URLEncode("\xfb\xff"), "-_8");
  // One character cannot hold a whole byte. URL decoding rejects "=" padding and the standard
  // alphabet's "+" and "/".
  EXPECT_FALSE(base::Base64URLDecode("a").ok());
  EXPECT_FALSE(base::Base64URLDecode("ab=").ok());
  EXPECT_FALSE(base::Base64URLDecode("ab+/").ok());
}

TEST(Strings, Base64DecodingIsStrictAndSaysWhere) {
  struct Case {
    std::string text;
    bool url;
    std::string want;  // the bytes, or "!" and the error
  };
  // 3000 bytes encode to 4000 characters, so corrupting offset 2501 checks that the reported
  // position stays exact far past the first block.
  const std::string long_text = base::Base64Encode(std::string(3000, 'z'));
  std::string long_bad = long_text;
  long_bad[2501] = '.';
  // "YR==" fails at byte 1 because R leaves nonzero bits beyond the single decoded byte. Unpadded
  // standard input such as "YWJ" fails at its length, one past the last character.
  std::vector<Case> cases = {
      {"", false, ""},
      {"YQ==", false, "a"},
      {"YWI=", false, "ab"},
      {"YWJj", false, "abc"},
      {"YWJjZA==", false, "abcd"},
      {"YR==", false, "!illegal base64 data at input byte 1"},   // trailing bits set
      {"YWJ=", false, "!illegal base64 data at input byte 2"},
      {"YW*j", false, "!illegal base64 data at input byte 2"},
      {"*WJj", false, "!illegal base64 data at input byte 0"},
      {"YWJjZA*=", false, "!illegal base64 data at input byte 6"},
      {"Y===", false, "!illegal base64 data at input byte 1"},
      {"YWJ", false, "!illegal base64 data at input byte 3"},
      {"YWJjZ", false, "!illegal base64 data at input byte 5"},
      {"YWI", true, "ab"},
      {"YQ", true, "a"},
      {"-_8", true, "\xfb\xff"},
      {"YWJjZ", true, "!illegal base64 data at input byte 5"},
      {"YR", true, "!illegal base64 data at input byte 1"},
      {"YW+j", true, "!illegal base64 data at input byte 2"},
      {long_text, false, std::string(3000, 'z')},
      {long_bad, false, "!illegal base64 data at input byte 2501"},
  };
  for (const auto& c : cases) {
    auto got = c.url ? base::Base64URLDecode(c.text) : base::Base64Decode(c.text);
    // Success and failure fold into one string, so a single comparison covers both; the "!" prefix
    // marks an error.
    std::string shown = got.ok() ? *got : "!" + got.error().message();
    // Only the first 20 characters are shown, since long_text is 4000 characters long.
    EXPECT_EQ(shown, c.want) << c.text.substr(0, 20) << (c.url ? " (url)" : "");
  }
  // Steps of 37 up to 3000 hit every length remainder modulo 3, and the varying start gives
  // different content.
  for (size_t n = 0; n < 3000; n += 37) {
    std::string d = long_text.substr(n % 50, n);
    EXPECT_EQ(*base::Base64Decode(base::Base64Encode(d)), d) << n;
    EXPECT_EQ(*base::Base64URLDecode(base::Base64URLEncode(d)), d) << n;
  }
}

TEST(Strings, EscapingAndUTF8) {
  // Query escaping turns a space into + and percent-encodes &, = and /, plus each UTF-8 byte of é.
  // User-info escaping writes a space as %20.
  EXPECT_EQ(base::QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(base::UserInfoEscape("a:b@c d"), "a%3Ab%40c%20d");
  // A limit of 2 bytes would split the two-byte é, so the whole character is dropped, leaving "h".
  EXPECT_EQ(base::CutUTF8("h\xc3\xa9llo", 2), "h");
  // An invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(base::ValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
  auto u = base::NewUUID();
  EXPECT_EQ(u.size(), 36u);
  // In the 8-4-4-4-12 form, index 14 holds the version digit, which is 4.
  EXPECT_EQ(u[14], '4');
}

TEST(Json, WriterMatchesPeers) {
  base::Json j;
  j["b"] = "<a&b>";
  j["a"] = std::string("bad\xff");
  j["list"] = base::Json::array();
  EXPECT_EQ(base::Marshal(j), R"({"b":"\u003ca\u0026b\u003e","a":"bad�","list":[]})");
  EXPECT_EQ(base::MarshalIndent(base::Json{{"x", 1}}), "{\n  \"x\": 1\n}");
  EXPECT_FALSE(base::ParseJSON("{").ok());
  EXPECT_EQ(base::GetInt(*base::ParseJSON(R"({"n":3})"), "n"), 3);
  // Asking a non-object for a member returns the given default.
  EXPECT_EQ(base::GetString(base::Json(5), "n", "d"), "d");
}

TEST(Queue, BlocksWhenFullAndReleasesOnClose) {
  base::BoundedQueue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  // TryPush fails at once when the queue is full instead of blocking.
  EXPECT_FALSE(q.TryPush(3));
  std::atomic<bool> pushed{false};
  std::thread t([&] { pushed = q.Push(3); });
  // The 30 ms pause gives the pushing thread time to block, so a false flag shows Push waits for
  // room.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(pushed);
  // Popping frees a slot, so the blocked Push can finish with true and join returns.
  EXPECT_EQ(*q.Pop(), 1);
  t.join();
  EXPECT_TRUE(pushed);
  // After Close, queued items still pop in order. Pop returns empty only once the queue is
  // drained, and Push refuses new items.
  q.Close();
  EXPECT_EQ(*q.Pop(), 2);
  EXPECT_EQ(*q.Pop(), 3);
  EXPECT_FALSE(q.Pop().has_value());
  EXPECT_FALSE(q.Push(4));
}

TEST(Clock, FakeTimersRunInOrderOnAdvance) {
  base::FakeClock clock;
  std::vector<int> fired;
  auto t1 = clock.AfterFunc(std::chrono::seconds(2), [&] { fired.push_back(2); });
  auto t2 = clock.AfterFunc(std::chrono::seconds(1), [&] { fired.push_back(1); });
  auto t3 = clock.AfterFunc(std::chrono::seconds(3), [&] { fired.push_back(3); });
  // Stop on a timer that has not fired returns true and keeps it from running.
  EXPECT_TRUE(t3->Stop());
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(fired, std::vector<int>{1});
  // Reset counts from the current fake time of 1.5 s. Advancing 900 ms reaches 2.4 s with no fire,
  // and the next 100 ms fires it.
  t1->Reset(std::chrono::seconds(1));  // now due at 2.5 s
  clock.Advance(std::chrono::milliseconds(900));
  EXPECT_EQ(fired, std::vector<int>{1});
  clock.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  // Stop on a timer that has already fired returns false.
  EXPECT_FALSE(t1->Stop());
}

TEST(Clock, SleepForWakesOnAdvanceOrCancel) {
  base::FakeClock clock;
  std::atomic<int> result{-1};
  std::thread t([&] { result = clock.SleepFor(std::chrono::seconds(5)) ? 1 : 0; });
  // Waiting until the sleeper has armed its timer ensures Advance does not run before the sleep
  // starts and get missed.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(5));
  t.join();
  EXPECT_EQ(result, 1);

  base::CancelToken cancel;
  std::thread t2([&] { result = clock.SleepFor(std::chrono::seconds(5), &cancel) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Cancelling wakes the sleeper without moving the clock, and SleepFor then returns false.
  cancel.Cancel();
  t2.join();
  EXPECT_EQ(result, 0);

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(base::Clock::Real().SleepFor(std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

// A loop sleeping to absolute deadlines, as pacers do. Step stops at each
// deadline and lets the woken loop run until it sleeps again, so the loop
// reads its deadline as the time, however far a step goes.
TEST(Clock, StepLetsAWokenLoopReadItsDeadline) {
  using namespace std::chrono_literals;
  base::FakeClock clock;
  const base::TimePoint start = clock.Now();
  std::mutex mu;
  std::vector<base::Duration> woke;
  base::CancelToken quit;
  // The loop sleeps only the time left to an absolute deadline, so any wake time read past the
  // deadline would show up in the recorded values.
  std::thread t([&] {
    base::TimePoint deadline = clock.Now();
    for (;;) {
      deadline += 10s;
      if (!clock.SleepFor(deadline - clock.Now(), &quit)) return;
      std::lock_guard<std::mutex> lock(mu);
      woke.push_back(clock.Now() - start);
    }
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  using D = std::vector<base::Duration>;
  // Traced: 9 s wakes nothing, and 1 s more reaches 10 s. The 25 s step to 35 s stops at 20 s and
  // 30 s. A 0 s step changes nothing, and 5 s reaches 40 s.
  struct Case {
    base::Duration step;
    D woke;
  } cases[] = {
      {9s, {}}, {1s, {10s}}, {25s, {10s, 20s, 30s}}, {0s, {10s, 20s, 30s}}, {5s, {10s, 20s, 30s, 40s}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(clock.Step(c.step));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(woke, c.woke) << "after " << std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count();
    EXPECT_EQ(clock.Pending(), 1u) << "asleep again";
  }
  // Cancelling makes SleepFor return false, which ends the loop so join can return.
  quit.Cancel();
  t.join();
}

// A woken thread that ends counts as asleep; one that stays awake makes Step
// report it, and a later Step waits until it sleeps again before moving on.
TEST(Clock, StepWaitsForWokenThreadsToSleepOrEnd) {
  using namespace std::chrono_literals;
  base::FakeClock clock;
  std::thread once([&] { clock.SleepFor(1s); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The thread wakes and then ends, and an ended thread counts as asleep, so Step returns true.
  EXPECT_TRUE(clock.Step(1s));
  once.join();

  const base::TimePoint start = clock.Now();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int64_t> second{-1};
  std::thread held([&] {
    clock.SleepFor(1s);
    released.wait();  // busy elsewhere while the clock moves on
    // The clock has not moved past 1 s yet, so this computes a 1 s sleep to the 2 s mark.
    clock.SleepFor(start + 2s - clock.Now());
    second = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count();
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // With a 50 ms limit, Step stops waiting for the held thread to sleep again and returns false.
  EXPECT_FALSE(clock.Step(1s, std::chrono::milliseconds(50)));
  EXPECT_EQ(clock.Now() - start, 1s) << "the step is made all the same";
  release.set_value();
  // This Step first waits for the released thread to arm its second sleep, then stops at that 2 s
  // deadline rather than jumping to 6 s.
  EXPECT_TRUE(clock.Step(5s));
  held.join();
  EXPECT_EQ(second.load(), 2) << "the second sleep was armed before the clock moved";
}

TEST(Process, RunCollectsOutputAndExitCode) {
  base::SpawnOptions o;
  o.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  auto r = base::Run(o, std::chrono::seconds(5));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  base::SpawnOptions o;
  // The background sleep runs for 30 s, so returning within 5 s shows Run did not wait for it.
  o.argv = {"sh", "-c", "sleep 30 & sleep 30; echo never"};
  auto start = std::chrono::steady_clock::now();
  auto r = base::Run(o, std::chrono::milliseconds(200));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Process, MissingProgramAndSecretsStripped) {
  base::SpawnOptions o;
  o.argv = {"no-such-program-qv"};
  EXPECT_FALSE(base::Spawn(o).ok());
  setenv("QUORVANE_TOKEN", "secret", 1);
  o.argv = {"sh", "-c", "echo \"[$QUORVANE_TOKEN]\""};
  // The child's environment is built without the secret names, so the variable just set never
  // reaches it and prints as empty brackets.
  o.env = base::EnvironWithout(base::SecretEnvNames());
  auto r = base::Run(o, std::chrono::seconds(5));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "[]\n");
  unsetenv("QUORVANE_TOKEN");
}

TEST(Files, AtomicWriteLeavesNoTempAndSetsMode) {
  testsupport::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  std::string path = (dir / "f.json").string();
  // A false result means success.
  ASSERT_FALSE(base::WriteFileAtomic(path, "one", 0600));
  ASSERT_FALSE(base::WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(*base::ReadFile(path), "two");
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int n = 0;
  // A single directory entry shows no temporary file is left beside the target.
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(base::ReadFile((dir / "missing").string()).error().Is("notexist"));
  // The file is moved to a name containing ".corrupt-", and that name is returned, so the original
  // path is gone.
  std::string aside = base::MoveAsideCorrupt(path, "bad json");
  EXPECT_NE(aside.find(".corrupt-"), std::string::npos);
  EXPECT_FALSE(base::FileExists(path));
}

TEST(Log, LineFormat) {
  std::vector<std::string> lines;
  base::SetLogSink([&](const std::string& l) { lines.push_back(l); });
  QV_LOG("session {}: started", 7);
  // The sink is reset before any assertion, so a failing ASSERT cannot leave it capturing into a
  // destroyed vector.
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // HH:MM:SS base_test.cpp:LINE: message
  const std::string& l = lines[0];
  // An HH:MM:SS prefix puts colons at indexes 2 and 5 and a space at index 8.
  ASSERT_GT(l.size(), 9u);
  EXPECT_EQ(l[2], ':');
  EXPECT_EQ(l[5], ':');
  EXPECT_EQ(l[8], ' ');
  EXPECT_NE(l.find(" base_test.cpp:"), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(l, ": session 7: started"));
}

}  // namespace

namespace {
TEST(Json, DeepNestingIsAnErrorNotACrash) {
  // 400000 open brackets must produce a parse error rather than exhaust the stack, while 100
  // levels still parse.
  std::string deep(400000, '[');
  EXPECT_FALSE(base::ParseJSON(deep).ok());
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(base::ParseJSON(ok).ok());
  // Brackets inside a string, including after an escaped quote and backslash, do not count as
  // nesting.
  EXPECT_TRUE(base::ParseJSON(R"({"s":"[[[[\"\\"})").ok());
}
}  // namespace
