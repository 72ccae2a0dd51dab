/*
 * Runs aiortc_peer.py under python3 as a child in its own process group, writing JSON command
 * lines to its stdin and reading its event lines from stdout on a reader thread. Start returns
 * only after the script's "ready" event, within 30 s. Commands from any thread are serialized by
 * writeMu_. The destructor closes stdin, waits for the child to end, kills its group if needed,
 * and then joins the reader.
 */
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
  // The thread keeps a raw pointer to the peer; the destructor joins it only after the child has
  // ended.
  peer->reader_ = std::thread([p = peer.get()] { p->ReadEventLines(p->out_); });
  if (!peer->Wait("ready", {}, std::chrono::seconds(30))) return base::Error("aiortc peer did not start");
  return peer;
}

AiortcPeer::~AiortcPeer() {
  if (in_ >= 0) {
    Close();
    ::close(in_);
  }
  // Give it a moment to close its connection cleanly, then make sure.
  bool ended = false;
  // Up to 100 checks 20 ms apart, about 2 s, before the whole group is killed.
  for (int i = 0; i < 100 && !(ended = base::TryWait(pid_).has_value()); i++) usleep(20000);
  if (!ended) {
    base::KillGroup(pid_, SIGKILL);
    base::WaitExit(pid_);
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void AiortcPeer::Command(const base::Json& command) {
  std::lock_guard<std::mutex> lock(writeMu_);
  WriteCommandLine(in_, command);
}

void AiortcPeer::Offer(const std::vector<std::string>& labels, bool trickle, int maxMessageSize, bool echo,
                       const std::string& pingLabel) {
  base::Json c = {{"cmd", "offer"}, {"labels", labels}, {"trickle", trickle}, {"echo", echo}};
  // max_message_size and ping are sent only when given: a zero size or empty label leaves the
  // field out.
  if (maxMessageSize > 0) c["max_message_size"] = maxMessageSize;
  if (!pingLabel.empty()) c["ping"] = pingLabel;
  Command(c);
}

void AiortcPeer::Accept(const std::string& offerSdp, bool trickle, int maxMessageSize, bool echo) {
  base::Json c = {{"cmd", "accept"}, {"sdp", offerSdp}, {"trickle", trickle}, {"echo", echo}};
  if (maxMessageSize > 0) c["max_message_size"] = maxMessageSize;
  Command(c);
}

}  // namespace testsupport
