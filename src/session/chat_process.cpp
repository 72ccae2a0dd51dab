// The agent process of a chat session: start, output and error readers,
// exit handling, kill, wait and restart.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/session.h"
#include "session/shellenv.h"

namespace session {

std::vector<std::string> FilterChatEnv(std::vector<std::string> env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& e : env) {
    if (base::HasPrefix(e, "CLAUDECODE=") || base::HasPrefix(e, "CLAUDE_CODE_ENTRYPOINT=")) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> BuildChatEnv() { return FilterChatEnv(LoadUserShellEnv()); }

std::string GenerateUUID() { return base::NewUUID(); }

std::string PromptPreview(std::string_view text) {
  std::string_view head = base::CutUTF8(text, 80);
  return fmt::format("len={} preview={}", text.size(), base::Quote(head));
}

void ReadLines(int fd, size_t cap, const std::function<void(std::string_view)>& line,
               const std::function<void(size_t)>& too_long) {
  std::string buf;
  bool skipping = false;
  size_t skipped = 0;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view in(chunk, static_cast<size_t>(n));
    while (!in.empty()) {
      size_t nl = in.find('\n');
      if (skipping) {
        if (nl == std::string_view::npos) {
          skipped += in.size();
          break;
        }
        skipped += nl;
        skipping = false;
        if (too_long) too_long(skipped);
        in.remove_prefix(nl + 1);
        continue;
      }
      if (nl == std::string_view::npos) {
        buf.append(in);
        if (buf.size() > cap) {
          skipping = true;
          skipped = buf.size();
          buf.clear();
          buf.shrink_to_fit();
        }
        break;
      }
      buf.append(in.substr(0, nl));
      in.remove_prefix(nl + 1);
      if (buf.size() > cap) {
        if (too_long) too_long(buf.size());
      } else {
        std::string_view l = buf;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line(l);
      }
      buf.clear();
    }
  }
  if (skipping) {
    if (too_long) too_long(skipped);
  } else if (!buf.empty() && buf.size() <= cap) {
    std::string_view l = buf;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
  }
}

void Session::InitStructured(const std::string& tool, const std::string& model, const std::string& sessID) {
  std::shared_ptr<StartResult> ready = std::make_shared<StartResult>();
  bool resumed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chat_.structured = true;
    chat_.tool = tool;
    chat_.model = model;
    chat_.sess_id = sessID;
    chat_.input_buf.reserve(256);
    chat_.history.reserve(64);
    chat_.ready = ready;
    resumed = meta_.Resumed;
    hist_file_ = meta_.HistFile;
  }
  if (resumed) LoadHistoryFile();
  chat_tasks_.Go([this, ready] { ready->Put(StartPersistentProcess()); });
  QV_LOG("session {}: structured mode (tool={} model={} sessID={})", ID, base::SafeText(tool), base::SafeText(model),
         base::SafeText(sessID));
}

base::Error Session::StartPersistentProcess() {
  std::string tool;
  std::string cwd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.proc > 0) return base::Errorf("chat process already running (pid {})", chat_.proc);
    if (chat_.stopping) return base::Error("session closed");
    tool = chat_.tool;
    cwd = meta_.CWD;
  }
  AgentCommand cmd;
  if (tool == "claude") {
    cmd = BuildClaudeCommand();
  } else {
    return base::Errorf("unknown tool: {}", tool);
  }

  base::SpawnOptions opts;
  opts.argv.push_back(cmd.program);
  opts.argv.insert(opts.argv.end(), cmd.args.begin(), cmd.args.end());
  opts.env = cmd.env;
  opts.dir = cwd;
  opts.new_process_group = true;
  opts.parent_death_signal = SIGTERM;  // an agent never outlives the daemon
  opts.stdin_mode = base::StdioMode::kPipe;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  auto child = base::Spawn(opts);
  if (!child) return child.error().Wrap("start");
  const pid_t pid = child->pid;
  const bool wrapper = base::HasSuffix(cmd.program, "/claude-tavrin") || cmd.program == "claude-tavrin";

  auto input = std::make_shared<AgentInput>(child->stdin_fd);
  auto exit = std::make_shared<ExitLatch>();
  auto stderr_done = std::make_shared<ExitLatch>();
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping = chat_.stopping;
    if (!stopping) {
      chat_.proc = pid;
      chat_.input = input;
      chat_.proc_is_wrapper = wrapper;
      chat_.turn_done = std::make_shared<TurnSignal>();
      chat_.exit = exit;
      // The working flag stays: a turn submitted while the agent starts is
      // still running.
    }
  }
  auto abandon = [&] {
    KillChatProcessGroup(pid);
    ::close(child->stdout_fd);
    ::close(child->stderr_fd);
    base::WaitStatus(pid);
  };
  if (stopping) {
    input.reset();
    abandon();
    return base::Error("session closed");
  }
  NotifyAgentStateChanged();

  const int err_fd = child->stderr_fd, out_fd = child->stdout_fd;
  bool ok = chat_tasks_.Go([this, err_fd, stderr_done] { ReadStderr(err_fd, stderr_done); });
  ok = ok && chat_tasks_.Go(
                  [this, out_fd, tool, pid, exit, stderr_done] { ReadStdout(out_fd, tool, pid, exit, stderr_done); });
  if (!ok) {
    // The session is being stopped: nobody reads this agent.
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (chat_.proc == pid) ClearChatProcLocked();
    }
    input.reset();
    abandon();
    exit->Close();
    return base::Error("session closed");
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.proc == pid) chat_.started = true;
  }
  QV_LOG("session {}: persistent {} process started (pid {})", ID, tool, pid);
  return {};
}

void Session::ClearChatProcLocked() {
  chat_.started = false;
  chat_.proc = 0;
  chat_.input.reset();
  chat_.proc_is_wrapper = false;
}

void Session::ReadStdout(int fd, std::string tool, pid_t pid, std::shared_ptr<ExitLatch> exit,
                         std::shared_ptr<ExitLatch> stderr_done) {
  ReadLines(
      fd, line_cap_.load(),
      [&](std::string_view line) {
        if (line.empty()) return;
        AppendRawFile(line);
        if (tool == "claude") HandleClaudeLine(line);
      },
      [&](size_t n) { QV_LOG("session {}: skipped {} stdout line of {} bytes (over the limit)", ID, tool, n); });
  ::close(fd);
  QV_LOG("session {}: {} stdout EOF", ID, tool);
  bool ours = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.proc == pid) {
      ours = true;
      ClearChatProcLocked();
      // Steered prompts the agent never took wait for the next agent as
      // plain queued prompts.
      for (size_t i = 0; i < chat_.queued_steered.size(); ++i) chat_.queued_steered[i] = false;
      for (auto& u : chat_.queued_uuids) u.clear();
      // Tool calls of this agent cannot end any more.
      chat_.running_tools.clear();
    }
  }
  SignalTurnDone();
  if (ours || pid > 0) {
    base::ExitStatus st = base::WaitStatus(pid);
    // What the agent wrote to stderr comes before the news of its exit (a
    // descendant still holding stderr open is not waited for long).
    if (stderr_done) (void)stderr_done->WaitFor(std::chrono::seconds(2), base::Clock::Real());
    if (st.signal == 0 && st.code > 0) AppendSynthetic(ErrorEvent(fmt::format("process exited: exit status {}", st.code)));
  }
  if (exit) exit->Close();
  AppendSynthetic(TypeOnly("ready"));
  NotifyAgentStateChanged();
}

void Session::ReadStderr(int fd, std::shared_ptr<ExitLatch> done) {
  ReadLines(
      fd, line_cap_.load(),
      [&](std::string_view line) {
        QV_LOG("session {} stderr: {}", ID, base::SafeText(line));
        AppendSynthetic(ErrorEvent(std::string(line)));
      },
      [&](size_t n) { QV_LOG("session {}: skipped stderr line of {} bytes (over the limit)", ID, n); });
  ::close(fd);
  if (done) done->Close();
}

void Session::SignalTurnDone() {
  std::shared_ptr<TurnSignal> sig;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sig = chat_.turn_done;
  }
  if (sig) sig->Signal();
}

std::pair<std::string, bool> Session::FindBin(const std::string& name) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.bins && (name == "claude" || name == "codex" || name == "copilot" || name == "gemini")) {
      auto it = chat_.bins->find(name);
      if (it != chat_.bins->end()) return {it->second, true};
    }
  }
  if (name.find('/') != std::string::npos) return {"", false};
  std::string path = base::LookPath(name);
  return {path, !path.empty()};
}

void Session::KillChatProc() {
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid = chat_.proc;
  }
  KillChatProcessGroup(pid);
}

bool Session::WaitChatExit(base::Duration limit) {
  std::shared_ptr<ExitLatch> exit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.proc <= 0 || !chat_.exit) return true;
    exit = chat_.exit;
  }
  return exit->WaitFor(limit, *clock_);
}

base::Error Session::RestartChatProc() {
  pid_t pid = 0;
  std::shared_ptr<ExitLatch> exit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid = chat_.proc;
    exit = chat_.exit;
  }
  if (pid > 0) {
    KillChatProcessGroup(pid);
    if (exit && !exit->WaitFor(restart_wait_, *clock_)) {
      QV_LOG("session {}: restart: timed out waiting for chat process cleanup", ID);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    meta_.Resumed = true;
  }
  return StartPersistentProcess();
}

void Session::StopChat() {
  pid_t pid = 0;
  std::shared_ptr<TurnSignal> turn;
  std::shared_ptr<StartResult> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!chat_.structured) return;
    chat_.stopping = true;
    pid = chat_.proc;
    turn = chat_.turn_done;
    ready = chat_.ready;
  }
  KillChatProcessGroup(pid);
  if (turn) turn->Cancel();
  if (ready) ready->Cancel();
  chat_tasks_.JoinAll();
}

}  // namespace session
