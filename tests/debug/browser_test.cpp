// The test page in headless Chromium, driven over the DevTools protocol on a
// pipe (fd 3: commands to the browser, fd 4: replies and events).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "testutil.h"

namespace debugtest {
namespace {

using namespace std::chrono_literals;

class Chromium {
 public:
  ~Chromium() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);  // the browser and its helper processes
      ::waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  base::Error Start() {
    const char* bin = "/usr/bin/chromium";
    if (::access(bin, X_OK) != 0) return base::Error("no chromium");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return base::Error("pipe");
    std::vector<std::string> args = {bin,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_.path(),
                                     "--remote-debugging-pipe",
                                     "--window-size=1000,640",
                                     "about:blank"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 3);
      ::dup2(out[1], 4);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return {};
  }

  // One command; its result, or an error (protocol error or no reply).
  base::Result<base::Json> Call(const std::string& method, base::Json params = base::Json::object(),
                                const std::string& session = "") {
    base::Json msg = {{"id", ++next_id_}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string line = msg.dump();
    line.push_back('\0');
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return base::Error("write to chromium failed");
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto nul = buf_.find('\0');
      if (nul != std::string::npos) {
        auto reply = base::ParseJSON(buf_.substr(0, nul));
        buf_.erase(0, nul + 1);
        if (!reply.ok() || !reply->contains("id") || (*reply)["id"] != next_id_) continue;
        if (reply->contains("error")) return base::Errorf("{}: {}", method, (*reply)["error"].dump());
        return (*reply)["result"];
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Errorf("{}: no reply", method);
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::read(from_, tmp, sizeof tmp);
      if (n <= 0) return base::Errorf("{}: chromium went away", method);
      buf_.append(tmp, n);
    }
  }

  // Evaluates a page expression (promises awaited) and returns its value.
  base::Result<base::Json> Eval(const std::string& session, const std::string& expr) {
    auto r = Call("Runtime.evaluate", {{"expression", expr}, {"awaitPromise", true}, {"returnByValue", true}}, session);
    if (!r.ok()) return r.error();
    if (r->contains("exceptionDetails")) return base::Errorf("{}: {}", expr, (*r)["exceptionDetails"].dump());
    auto v = (*r)["result"];
    return v.contains("value") ? v["value"] : base::Json();
  }

  // Opens `url` in a new tab; the DevTools session of its page.
  base::Result<std::string> Open(const std::string& url) {
    auto target = Call("Target.createTarget", {{"url", url}});
    if (!target.ok()) return target.error();
    auto attached = Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
    if (!attached.ok()) return attached.error();
    return (*attached)["sessionId"].get<std::string>();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_id_ = 0;
  std::string buf_;
  testsupport::TempDir profile_{"qv-debug-chromium"};
};

// Polls a page expression until it is true.
// A failed test keeps what the browser showed, for a person to look at.
void KeepScreenshotIfFailed(const std::string& png, const std::string& name) {
  if (!::testing::Test::HasFailure()) return;
  const std::string path = "/tmp/" + name + "-" + std::to_string(::getpid()) + ".png";
  std::ofstream(path, std::ios::binary) << png;
  std::cerr << "screenshot: " << path << "\n";
}

bool WaitTrue(Chromium& c, const std::string& session, const std::string& expr) {
  for (int i = 0; i < 1200; ++i) {
    auto v = c.Eval(session, expr);
    if (v.ok() && *v == true) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(DebugServerTest, PageCreatesShellAndShowsTypedCommand) {
  Chromium chrome;
  if (auto err = chrome.Start()) GTEST_SKIP() << err.message();
  auto opened = chrome.Open("http://127.0.0.1:" + std::to_string(port_) + "/");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const std::string page = *opened;
  ASSERT_TRUE(WaitTrue(chrome, page, "typeof window.TestAPI === 'object' && document.readyState === 'complete'"));

  // The user's way in: the "New shell" button, then typing into the terminal.
  ASSERT_TRUE(chrome.Eval(page, "document.getElementById('new').click(); true").ok());
  ASSERT_TRUE(WaitTrue(chrome, page, "window._wsConnected === true"));
  ASSERT_EQ(mgr_->List().size(), 1u);
  auto sess = mgr_->List()[0];
  EXPECT_EQ(sess->GetMeta().Name, "debug-test");
  // The page reported its size; the shell runs at it.
  auto size = chrome.Eval(page, "TestAPI.getTermSize()");
  ASSERT_TRUE(size.ok());
  ASSERT_GT((*size)["cols"].get<int>(), 20) << size->dump();
  for (int i = 0; i < 300 && sess->PtyCols() != (*size)["cols"].get<int>(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sess->PtyCols(), (*size)["cols"].get<int>());
  EXPECT_EQ(sess->PtyRows(), (*size)["rows"].get<int>());

  // Typing starts at the shell's prompt.
  ASSERT_TRUE(WaitTrue(chrome, page, "TestAPI.getRenderedText().lines.some((x) => /[#$]$/.test(x))"));
  ASSERT_TRUE(chrome.Eval(page, "TermRenderer.focus(); document.activeElement.className").ok());
  ASSERT_TRUE(chrome.Call("Input.insertText", {{"text", "echo from-the-page"}}, page).ok());
  for (const char* type : {"keyDown", "keyUp"}) {
    ASSERT_TRUE(chrome
                    .Call("Input.dispatchKeyEvent",
                          {{"type", type}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}}, page)
                    .ok());
  }
  // The command line and, on a row of its own, its output.
  bool shown = WaitTrue(chrome, page,
                        "(() => { const l = TestAPI.getRenderedText().lines;"
                        " return l.some((x) => x.endsWith('echo from-the-page')) && l.includes('from-the-page'); })()");
  auto text = chrome.Eval(page, "TestAPI.getRenderedText()");
  EXPECT_TRUE(shown) << (text.ok() ? text->dump() : text.error().message());
  // The rows are the renderer's DOM rows.
  auto rows = chrome.Eval(page, "document.querySelectorAll('.termr-wrapper .termr-viewport .termr-row').length");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (*size)["rows"]);

  auto shot = chrome.Call("Page.captureScreenshot", {{"format", "png"}}, page);
  ASSERT_TRUE(shot.ok()) << shot.error().message();
  auto png = base::Base64Decode((*shot)["data"].get<std::string>());
  ASSERT_TRUE(png.ok());
  EXPECT_GT(png->size(), 1000u);
  KeepScreenshotIfFailed(*png, "debug-page");
}

// The page in a browser window that narrows from 1200 to 700 pixels and
// widens again, with scrollback above the screen: the terminal follows the
// window both ways (the shell's size is the page's, every column and the
// whole top row in sight, nothing behind a horizontal scrollbar), and the
// title names the host and the open session.
TEST_F(DebugServerTest, TerminalFollowsTheWindowBothWaysAndTheTitleNamesHostAndSession) {
  Chromium chrome;
  if (auto err = chrome.Start()) GTEST_SKIP() << err.message();
  auto opened = chrome.Open("http://127.0.0.1:" + std::to_string(port_) + "/");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const std::string page = *opened;
  auto window = [&](int width) {
    return chrome.Call("Emulation.setDeviceMetricsOverride",
                       {{"width", width}, {"height", 700}, {"deviceScaleFactor", 1}, {"mobile", false}}, page);
  };
  ASSERT_TRUE(window(1200).ok());
  ASSERT_TRUE(WaitTrue(chrome, page, "typeof window.TestAPI === 'object' && document.readyState === 'complete'"));
  EXPECT_TRUE(WaitTrue(chrome, page, "document.title === 'test-desk'"))
      << chrome.Eval(page, "document.title")->dump();

  ASSERT_TRUE(chrome.Eval(page, "document.getElementById('new').click(); true").ok());
  ASSERT_TRUE(WaitTrue(chrome, page, "window._wsConnected === true"));
  ASSERT_EQ(mgr_->List().size(), 1u);
  auto sess = mgr_->List()[0];
  const std::string title = "test-desk \u2014 session " + std::to_string(sess->ID) + ": debug-test";
  EXPECT_TRUE(WaitTrue(chrome, page, "document.title === '" + title + "'"))
      << chrome.Eval(page, "document.title")->dump();

  // Scrollback: more lines than the screen holds.
  ASSERT_TRUE(WaitTrue(chrome, page, "TestAPI.getRenderedText().lines.some((x) => /[#$]$/.test(x))"));
  ASSERT_TRUE(chrome.Eval(page, "TestAPI.sendInput('seq 1 200\\r'); true").ok());
  ASSERT_TRUE(WaitTrue(chrome, page, "TestAPI.getRenderedText().lines.includes('200')"));

  // Where the screen stands: its size, the shell's, the last frame's, and
  // its rows against the terminal's visible box.
  const std::string layout = R"JS((() => {
    const w = document.querySelector('.termr-wrapper'), vp = w.querySelector('.termr-viewport');
    const box = w.getBoundingClientRect(), rows = vp.querySelectorAll('.termr-row');
    const first = rows[0].getBoundingClientRect(), last = rows[rows.length - 1].getBoundingClientRect();
    const size = TestAPI.getTermSize(), shown = TestAPI.getDebugInfo() || {};
    let widest = 0;
    rows.forEach((r) => { widest = Math.max(widest, r.scrollWidth); });
    return { cols: size.cols, rows: size.rows, frameCols: shown.cols, frameRows: shown.rows,
             overflowX: w.scrollWidth - w.clientWidth, widestRow: widest, room: w.clientWidth,
             topCut: box.top - first.top, bottomCut: last.bottom - (box.top + w.clientHeight) };
  })())JS";
  auto settle = [&](const std::string& cond) {
    // The page measured the window, the shell took the size and its frame is shown.
    return WaitTrue(chrome, page,
                    "(() => { const s = TestAPI.getTermSize(), d = TestAPI.getDebugInfo() || {};"
                    " return d.cols === s.cols && d.rows === s.rows && (" + cond + "); })()");
  };
  auto check = [&](const char* when, base::Json* out) {
    SCOPED_TRACE(when);
    auto l = chrome.Eval(page, layout);
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ(sess->PtyCols(), (*l)["cols"].get<int>()) << l->dump();
    EXPECT_EQ(sess->PtyRows(), (*l)["rows"].get<int>()) << l->dump();
    EXPECT_LE((*l)["overflowX"].get<double>(), 0) << "columns behind a horizontal scrollbar: " << l->dump();
    EXPECT_LE((*l)["widestRow"].get<double>(), (*l)["room"].get<double>()) << l->dump();
    EXPECT_LE((*l)["topCut"].get<double>(), 0.5) << "the top row is partly hidden: " << l->dump();
    EXPECT_LE((*l)["bottomCut"].get<double>(), 0.5) << "the bottom row is partly hidden: " << l->dump();
    *out = *l;
  };
  ASSERT_TRUE(settle("true"));
  base::Json wide, narrow, again;
  check("1200 px", &wide);
  ASSERT_FALSE(HasFatalFailure());
  const int wide_cols = wide["cols"].get<int>();
  ASSERT_GT(wide_cols, 100) << wide.dump();

  ASSERT_TRUE(window(700).ok());
  ASSERT_TRUE(settle("s.cols < " + std::to_string(wide_cols)));
  check("700 px", &narrow);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_LT(narrow["cols"].get<int>(), wide_cols * 2 / 3) << narrow.dump();

  ASSERT_TRUE(window(1200).ok());
  ASSERT_TRUE(settle("s.cols === " + std::to_string(wide_cols)))
      << chrome.Eval(page, layout)->dump();
  check("1200 px again", &again);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(again["rows"], wide["rows"]);

  // The picture of it, 1200 pixels wide.
  auto shot = chrome.Call("Page.captureScreenshot", {{"format", "png"}}, page);
  ASSERT_TRUE(shot.ok()) << shot.error().message();
  auto png = base::Base64Decode((*shot)["data"].get<std::string>());
  ASSERT_TRUE(png.ok());
  ASSERT_GT(png->size(), 24u);
  const auto* b = reinterpret_cast<const unsigned char*>(png->data());
  EXPECT_EQ((b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19], 1200);  // the IHDR width
  KeepScreenshotIfFailed(*png, "debug-page-resized");
}

}  // namespace
}  // namespace debugtest
