/*
 * Runs headless Chromium as a WebRTC peer inside a fresh network namespace, joined to this host by
 * a veth pair, and serves it a control page from a small HTTP server on the host end. The page
 * long-polls GET /cmd for queued commands and posts its events to /event, which go to Deliver.
 * Command queues a command and wakes waiting polls. Start builds the namespace, binds the server,
 * launches the browser through the namespace's Exec prefix and waits for "ready". The destructor
 * kills the browser, wakes and joins all server threads, then drops the profile.
 */
#include "chromium_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace testsupport {

namespace {

// Runs one command with a 10 s limit; a non-zero exit becomes an error made of the command line
// and its trimmed stderr.
base::Error RunIp(const std::vector<std::string>& argv) {
  base::SpawnOptions opts;
  opts.argv = argv;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(opts, std::chrono::seconds(10));
  if (!r) return r.error();
  if (r->exit_code != 0) return base::Errorf("{}: {}", base::Join(argv, " "), base::TrimSpace(r->err));
  return {};
}

// Loops until every byte is sent, retrying on EINTR. MSG_NOSIGNAL turns a closed peer into a false
// return instead of SIGPIPE.
bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

// Connection: close, so each request gets its own connection and handler thread.
void Respond(int fd, const std::string& type, const std::string& body) {
  WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

base::Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  static std::atomic<int> counter{0};
  int n = counter++;
  int pid = getpid();
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  // The tag mixes the pid with a per-process counter, so namespaces from parallel tests differ.
  // Example: pid 1234567 and the first call give "34567x0", so "qvh34567x0" stays within Linux's
  // 15-character interface name limit.
  std::string tag = std::to_string(pid % 100000) + "x" + std::to_string(n);
  ns->name_ = "qvt" + tag;
  ns->hostIf_ = "qvh" + tag;
  std::string nsIf = "qvn" + tag;
  int b = 100 + pid % 150, c = (pid / 150 + n * 7) % 250 + 1;
  std::string prefix = "10." + std::to_string(b) + "." + std::to_string(c) + ".";
  ns->hostAddress_ = prefix + "1";
  ns->nsAddress_ = prefix + "2";
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", ns->name_},
      {"ip", "link", "add", ns->hostIf_, "type", "veth", "peer", "name", nsIf},
      {"ip", "link", "set", nsIf, "netns", ns->name_},
      {"ip", "addr", "add", ns->hostAddress_ + "/24", "dev", ns->hostIf_},
      {"ip", "link", "set", ns->hostIf_, "up"},
      {"ip", "netns", "exec", ns->name_, "ip", "addr", "add", ns->nsAddress_ + "/24", "dev", nsIf},
      {"ip", "netns", "exec", ns->name_, "ip", "link", "set", nsIf, "up"},
      {"ip", "netns", "exec", ns->name_, "ip", "link", "set", "lo", "up"},
      {"ip", "netns", "exec", ns->name_, "ip", "route", "add", "default", "via", ns->hostAddress_},
  };
  // The steps must run in this order. On the first failure ns is destroyed on return, and its
  // destructor deletes what was made.
  for (const auto& step : steps) {
    if (auto err = RunIp(step)) return err.Wrap("network namespace");
  }
  return ns;
}

// Errors are ignored; deleting the host end of a veth pair also removes its other end.
NetNamespace::~NetNamespace() {
  RunIp({"ip", "link", "del", hostIf_});
  RunIp({"ip", "netns", "del", name_});
}

base::Result<std::unique_ptr<ChromiumPeer>> ChromiumPeer::Start() {
  base::IgnoreSigpipe();
  std::unique_ptr<ChromiumPeer> peer(new ChromiumPeer());
  auto ns = NetNamespace::Create();
  if (!ns) return ns.error();
  peer->ns_ = std::move(*ns);

  // The page server listens on our side of the veth pair.
  peer->listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets the kernel choose one, which getsockname reads back for the
  // URL. The namespace reaches this address through its default route.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, peer->ns_->hostAddress().c_str(), &addr.sin_addr);
  if (::bind(peer->listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(peer->listen_, 16) != 0) {
    return base::Errorf("page server: {}", std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  getsockname(peer->listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://" + peer->ns_->hostAddress() + ":" + std::to_string(ntohs(addr.sin_port)) + "/";
  peer->server_ = std::thread([p = peer.get()] { p->Serve(); });

  try {
    peer->profile_.emplace("qv-chromium");
  } catch (const std::exception& e) {
    return base::Errorf("profile folder: {}", e.what());
  }
  base::SpawnOptions opts;
  // argv starts with the namespace's Exec() prefix, so Chromium runs inside the namespace.
  // WebRtcHideLocalIpsWithMdns is disabled so its candidates carry plain addresses.
  opts.argv = peer->ns_->Exec();
  for (const char* arg : {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                          "--no-first-run", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--disable-features=WebRtcHideLocalIpsWithMdns",
                          "--remote-debugging-port=0"}) {
    opts.argv.push_back(arg);
  }
  opts.argv.push_back("--user-data-dir=" + peer->profile_->path());
  opts.argv.push_back(url);
  opts.new_process_group = true;
  opts.stdout_mode = base::StdioMode::kNull;
  opts.stderr_mode = base::StdioMode::kNull;
  auto child = base::Spawn(opts);
  if (!child) return child.error().Wrap("start chromium");
  peer->browser_ = child->pid;
  // The page posts "ready" once it has loaded and can take commands.
  if (!peer->Wait("ready", {}, std::chrono::seconds(60))) return base::Error("chromium did not load the page");
  return peer;
}

// The browser dies first, so no new requests arrive. stopping_ then wakes long-polls waiting in
// HandleConnection, and shutdown makes accept4 fail so Serve returns. Only after that are the
// connection threads joined.
ChromiumPeer::~ChromiumPeer() {
  if (browser_ > 0) {
    base::KillGroup(browser_, SIGKILL);
    base::WaitExit(browser_);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
  if (server_.joinable()) server_.join();
  for (auto& t : connections_) t.join();
  if (listen_ >= 0) ::close(listen_);
  profile_.reset();
}

void ChromiumPeer::Serve() {
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The lock orders each new thread against the destructor's join loop, and a connection
    // accepted after stopping_ is closed instead of handled.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] {
      HandleConnection(fd);
      ::close(fd);
    });
  }
}

void ChromiumPeer::HandleConnection(int fd) {
  timeval tv{30, 0};
  // A 30 s receive timeout ends a stalled connection, since recv then returns an error.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[65536];
  size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, n);
  }
  std::string header = base::ToLower(data.substr(0, headerEnd));
  size_t length = 0;
  if (auto at = header.find("content-length:"); at != std::string::npos) {
    // 15 is the length of "content-length:"; the header was lowercased, so any spelling matches.
    length = std::strtoul(header.c_str() + at + 15, nullptr, 10);
  }
  std::string body = data.substr(headerEnd + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, n);
  }
  std::string line = data.substr(0, data.find("\r\n"));
  if (line.starts_with("GET /cmd")) {
    std::unique_lock<std::mutex> lock(mu_);
    // Long poll: waits up to 20 s for a command and answers "{}" when none came or the server is
    // stopping.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stopping_ || !commands_.empty(); });
    std::string reply = "{}";
    if (!commands_.empty()) {
      reply = commands_.front().dump();
      commands_.pop_front();
    }
    lock.unlock();
    Respond(fd, "application/json", reply);
  } else if (line.starts_with("POST /event")) {
    auto parsed = base::ParseJSON(body);
    // The page gets its reply before the event is delivered; a body that is not JSON is
    // acknowledged and dropped.
    Respond(fd, "text/plain", "ok");
    if (parsed) Deliver(std::move(*parsed));
  } else if (line.starts_with("GET / ")) {
    auto page = base::ReadFile(std::string(QV_TESTSUPPORT_DIR) + "/chromium_page.html");
    Respond(fd, "text/html; charset=utf-8", page ? *page : std::string("page missing"));
  } else {
    WriteAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

void ChromiumPeer::Command(const base::Json& command) {
  std::lock_guard<std::mutex> lock(mu_);
  commands_.push_back(command);
  cv_.notify_all();
}

void ChromiumPeer::Offer(const std::vector<std::string>& labels, bool echo) {
  Command({{"cmd", "offer"}, {"labels", labels}, {"echo", echo}});
}
void ChromiumPeer::Accept(const std::string& offerSdp, bool echo) {
  Command({{"cmd", "accept"}, {"sdp", offerSdp}, {"echo", echo}});
}

}  // namespace testsupport
