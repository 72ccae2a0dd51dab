#include "cli/qsh.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "relay/frame.h"
#include "relay/ipc_server.h"

namespace cli {
namespace {

void Err(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

bool WriteOut(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(1, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The terminal state saved before raw mode, restored at most once.
struct Terminal {
  termios saved{};
  std::atomic<bool> raw{false};
  std::mutex mu;
  void Restore() {
    std::lock_guard<std::mutex> lock(mu);
    if (!raw.exchange(false)) return;
    ::tcsetattr(0, TCSAFLUSH, &saved);
  }
};

bool WindowSize(int* cols, int* rows) {
  winsize ws{};
  if (::ioctl(0, TIOCGWINSZ, &ws) != 0) return false;
  *cols = ws.ws_col;
  *rows = ws.ws_row;
  return true;
}

base::Json ResizeControl(int cols, int rows) {
  base::Json j = base::Json::object();
  j["ctrl"] = "resize";
  j["cols"] = cols;
  j["rows"] = rows;
  return j;
}

}  // namespace

int RunQSH(const std::vector<std::string>& in_args) {
  std::vector<std::string> args = in_args;
  bool force = false;
  if (!args.empty() && args[0] == "-t") {
    force = true;
    args.erase(args.begin());
  }
  if (args.empty()) {
    Err("Usage: qsh [-t] <hostname> [command [args...]]\n");
    return 1;
  }
  std::string host = args[0];
  std::vector<std::string> remote(args.begin() + 1, args.end());
  bool interactive = remote.empty() || force;

  bool tty = ::isatty(0) == 1;
  int cols = 80, rows = 24;
  if (!tty || !WindowSize(&cols, &rows)) {
    cols = 80;
    rows = 24;
  }

  auto fd = relay::DialRelay();
  if (!fd.ok()) {
    Err("qsh: cannot connect to quorvane host: " + fd.error().message() + "\n");
    Err("Is quorvane-host running?\n");
    return 1;
  }
  auto conn = std::make_shared<relay::FrameConn>(*fd);

  base::Json req = base::Json::object();
  req["cmd"] = "qsh-open";
  req["host"] = host;
  req["cols"] = cols;
  req["rows"] = rows;
  if (!remote.empty()) req["remoteCmd"] = remote;
  if (interactive) req["forceTTY"] = true;
  if (auto err = conn->WriteJSON(req)) {
    Err("qsh: send open: " + err.message() + "\n");
    return 1;
  }
  auto first = relay::ReadFrame(conn->fd());
  if (!first.ok()) {
    Err("qsh: read response: " + first.error().message() + "\n");
    return 1;
  }
  auto resp = base::ParseJSON(*first);
  if (!resp.ok()) {
    Err("qsh: invalid response: " + resp.error().message() + "\n");
    return 1;
  }
  if (!base::GetBool(*resp, "ok")) {
    Err("qsh: " + base::GetString(*resp, "error") + "\n");
    return 1;
  }

  auto term = std::make_shared<Terminal>();
  if (tty && interactive) {
    if (::tcgetattr(0, &term->saved) != 0) {
      Err(std::string("qsh: raw mode: ") + std::strerror(errno) + "\n");
      return 1;
    }
    termios raw = term->saved;
    ::cfmakeraw(&raw);
    // Signals are taken by one thread: SIGWINCH becomes a resize; SIGTERM
    // and SIGHUP restore the terminal and end the process by that signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (::tcsetattr(0, TCSAFLUSH, &raw) != 0) {
      Err(std::string("qsh: raw mode: ") + std::strerror(errno) + "\n");
      return 1;
    }
    term->raw.store(true);
    std::thread([conn, term, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGWINCH) {
          int c, r;
          if (WindowSize(&c, &r)) (void)conn->WriteJSON(ResizeControl(c, r));
          continue;
        }
        term->Restore();
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::raise(sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::_exit(128 + sig);
      }
    }).detach();
  }

  // Input pump: standard input read by read, then "eof".
  std::thread([conn] {
    std::string buf(32768, '\0');
    for (;;) {
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      (void)conn->WriteData(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    (void)conn->WriteJSON(base::Json{{"ctrl", "eof"}});
  }).detach();

  // Reader.
  int code = 0;
  for (;;) {
    auto f = relay::ReadFrame(conn->fd());
    if (!f.ok()) {
      term->Restore();
      Err("\r\nqsh: connection to quorvane host lost\r\n");
      code = 1;
      break;
    }
    if (auto ctl = relay::ParseControl(*f)) {
      if (ctl->ctrl == "exit") {
        code = static_cast<int>(ctl->exitCode);
        break;
      }
      if (ctl->ctrl == "error" || ctl->ctrl == "open-err") {
        term->Restore();
        Err("\r\nqsh: " + ctl->error + "\r\n");
        code = 1;
        break;
      }
      continue;
    }
    (void)WriteOut(*f);
  }
  term->Restore();
  return code & 0xFF;
}

}  // namespace cli
