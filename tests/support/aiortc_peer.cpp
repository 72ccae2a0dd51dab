#include "aiortc_peer.h"

#include <signal.h>
#include <unistd.h>

#include "base/process.h"
#include "base/strings.h"

namespace testsupport {

base::Result<std::unique_ptr<AiortcPeer>> AiortcPeer::Start(bool loopback) {
  base::IgnoreSigpipe();
  base::SpawnOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(QV_TESTSUPPORT_DIR) + "/aiortc_peer.py"};
  if (loopback) opts.argv.push_back("--loopback");
  opts.new_process_group = true;
  opts.stdin_mode = base::StdioMode::kPipe;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kInherit;
  auto child = base::Spawn(opts);
  if (!child) return child.error().Wrap("start aiortc peer");
  std::unique_ptr<AiortcPeer> peer(new AiortcPeer());
  peer->pid_ = child->pid;
  peer->in_ = child->stdin_fd;
  peer->out_ = child->stdout_fd;
  peer->reader_ = std::thread([p = peer.get()] { p->ReadLoop(); });
  if (!peer->Wait("ready", {}, std::chrono::seconds(30))) return base::Error("aiortc peer did not start");
  return peer;
}

AiortcPeer::~AiortcPeer() {
  if (in_ >= 0) {
    Close();
    ::close(in_);
  }
  // Give it a moment to close its connection cleanly, then make sure.
  for (int i = 0; i < 100 && !base::TryWait(pid_); i++) usleep(20000);
  base::KillGroup(pid_, SIGKILL);
  base::WaitExit(pid_);
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void AiortcPeer::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, n);
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      auto parsed = base::ParseJSON(line);
      if (!parsed) continue;
      std::function<void(const base::Json&)> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        fn = onEvent_;
      }
      if (fn) fn(*parsed);
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(*parsed));
      taken_.push_back(false);
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  exited_ = true;
  cv_.notify_all();
}

void AiortcPeer::Command(const base::Json& command) {
  std::string line = command.dump() + "\n";
  std::lock_guard<std::mutex> lock(writeMu_);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(in_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += n;
  }
}

void AiortcPeer::Offer(const std::vector<std::string>& labels, bool trickle, int maxMessageSize, bool echo,
                       const std::string& pingLabel) {
  base::Json c = {{"cmd", "offer"}, {"labels", labels}, {"trickle", trickle}, {"echo", echo}};
  if (maxMessageSize > 0) c["max_message_size"] = maxMessageSize;
  if (!pingLabel.empty()) c["ping"] = pingLabel;
  Command(c);
}

void AiortcPeer::Accept(const std::string& offerSdp, bool trickle, int maxMessageSize, bool echo) {
  base::Json c = {{"cmd", "accept"}, {"sdp", offerSdp}, {"trickle", trickle}, {"echo", echo}};
  if (maxMessageSize > 0) c["max_message_size"] = maxMessageSize;
  Command(c);
}

void AiortcPeer::Answer(const std::string& answerSdp) { Command({{"cmd", "answer"}, {"sdp", answerSdp}}); }

void AiortcPeer::AddCandidate(const std::string& candidate, const std::string& mid) {
  Command({{"cmd", "candidate"}, {"candidate", candidate}, {"mid", mid}});
}

void AiortcPeer::SendMessage(const std::string& label, const std::string& bytes, bool binary) {
  Command({{"cmd", "send"}, {"label", label}, {"data", base::Base64Encode(bytes)}, {"binary", binary}});
}

void AiortcPeer::SetEcho(bool on) { Command({{"cmd", "echo"}, {"on", on}}); }

void AiortcPeer::Close() { Command({{"cmd", "close"}}); }

std::optional<base::Json> AiortcPeer::Wait(const std::string& event, const Match& match,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<base::Json> found;
  auto scan = [&] {
    for (size_t i = 0; i < events_.size(); i++) {
      if (taken_[i]) continue;
      const auto& e = events_[i];
      if (!e.contains("event") || e["event"] != event) continue;
      if (match && !match(e)) continue;
      taken_[i] = true;
      found = e;
      return true;
    }
    return exited_;
  };
  cv_.wait_for(lock, timeout, scan);
  return found;
}

std::vector<base::Json> AiortcPeer::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

void AiortcPeer::OnEvent(std::function<void(const base::Json&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onEvent_ = std::move(fn);
}

std::string AiortcPeer::Data(const base::Json& event) {
  if (!event.contains("data")) return {};
  auto decoded = base::Base64Decode(event["data"].get<std::string>());
  return decoded ? *decoded : std::string();
}

bool AiortcPeer::Exited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exited_;
}

}  // namespace testsupport
