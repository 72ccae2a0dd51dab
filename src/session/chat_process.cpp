// The agent process of a chat session: start, output and error readers,
// exit handling, kill, wait and restart.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "session/acp.h"
#include "session/chat.h"
#include "session/homes.h"
#include "session/session.h"
#include "session/shellenv.h"
#include "session/titles.h"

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
    SkipResumeWithoutConversation();
    cmd = BuildClaudeCommand();
  } else if (tool == "codex") {
    cmd = BuildCodexCommand();
  } else if (IsACPTool(tool)) {
    cmd = BuildACPCommand();
    // Gemini applies the chosen approval mode only in a folder it trusts.
    if (tool == "gemini") TrustGeminiFolder(cwd);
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
  const bool keep_stderr = tool != "claude";
  bool ok = chat_tasks_.Go(
      [this, err_fd, stderr_done, keep_stderr] { ReadStderr(err_fd, stderr_done, keep_stderr); });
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

  if (tool == "codex") {
    if (base::Error err = InitCodexSession(input)) {
      // A half-started agent would get prompts it cannot take: it goes, and
      // the next turn starts a new one.
      QV_LOG("session {}: codex init: {}", ID, err.message());
      FlushStderrRing();
      KillChatProcessGroup(pid);
      if (!exit->WaitFor(restart_wait_, *clock_)) {
        QV_LOG("session {}: timed out waiting for the {} process to end", ID, tool);
      }
      return err.Wrap("codex init");
    }
  }
  if (IsACPTool(tool)) {
    if (base::Error err = InitACPSession(input)) {
      // A half set-up agent gets no prompts: the next turn starts a new one.
      KillChatProcessGroup(pid);
      FlushStderrRing();
      return err.Wrap("ACP init");
    }
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.proc == pid) chat_.started = true;
  }
  QV_LOG("session {}: persistent {} process started (pid {})", ID, tool, pid);
  RefreshContextIfClaude();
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
        if (IsACPTool(tool)) {
          HandleACPOutputLine(line);
          return;
        }
        TakeAgentLine(tool, line);
      },
      [&](size_t n) { QV_LOG("session {}: skipped {} stdout line of {} bytes (over the limit)", ID, tool, n); });
  ::close(fd);
  QV_LOG("session {}: {} stdout EOF", ID, tool);
  bool ours = false;
  std::shared_ptr<TurnSignal> codex_init;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A Codex handshake with this agent waits no longer.
    if (chat_.codex.init && chat_.codex.init_proc == pid) {
      chat_.codex.init_ended = true;
      codex_init = chat_.codex.init;
    }
    if (chat_.proc == pid) {
      ours = true;
      ClearChatProcLocked();
      // Steered prompts the agent never took wait for the next agent as
      // plain queued prompts.
      for (size_t i = 0; i < chat_.queued_steered.size(); ++i) chat_.queued_steered[i] = false;
      for (auto& u : chat_.queued_uuids) u.clear();
      // Tool calls of this agent cannot end any more.
      chat_.running_tools.clear();
      chat_.acp.prompt_req_id = 0;
    }
  }
  if (codex_init) codex_init->Cancel();
  // Permission requests of this agent can no longer be answered.
  CloseACPWaiters(pid, false, ours);
  SignalTurnDone();
  EndStaleCodexApprovals();
  if (ours || pid > 0) {
    base::ExitStatus st = base::WaitStatus(pid);
    // What the agent wrote to stderr comes before the news of its exit (a
    // descendant still holding stderr open is not waited for long).
    if (stderr_done) (void)stderr_done->WaitFor(std::chrono::seconds(2), base::Clock::Real());
    if (st.signal == 0 && st.code > 0) {
      FlushStderrRing();
      AppendSynthetic(ErrorEvent(fmt::format("process exited: exit status {}", st.code)));
    }
  }
  AppendSynthetic(TypeOnly("ready"));
  // Everything this exit adds comes before its signal: /clear, which waits
  // for it, starts the new conversation after the old one's last event.
  if (exit) exit->Close();
  NotifyAgentStateChanged();
}

void Session::HandleAgentLine(const std::string& tool, std::string_view line) {
  if (tool == "claude") {
    HandleClaudeLine(line);
  } else if (tool == "codex") {
    HandleCodexLine(line);
  } else if (IsACPTool(tool)) {
    HandleACPLine(line);
  }
}

void Session::ReadStderr(int fd, std::shared_ptr<ExitLatch> done, bool keep) {
  ReadLines(
      fd, line_cap_.load(),
      [&](std::string_view line) {
        QV_LOG("session {} stderr: {}", ID, base::SafeText(line));
        // Warnings these agents print at every start are kept; they are
        // shown when the agent, its set-up or a turn fails.
        if (keep) {
          PushStderrLine(std::string(line));
          return;
        }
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

void Session::EndAgentTurn(bool with_stderr) {
  bool loading = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Prompts queued during the turn run next: the driver takes them and the
    // chat stays busy. Otherwise the chat is idle before any client hears
    // `ready`, so a command sent the moment it arrives finds the turn over.
    if (chat_.queued.empty()) chat_.running = false;
    loading = chat_.loading;
    AppendNormalizedLocked(TypeOnly("ready"));
    // What the agent kept on standard error is a record of its own after the
    // agent's line, where a reload of the history shows it too.
    if (with_stderr && !chat_.stderr_ring.empty()) {
      AppendHistoryLocked(ErrorEvent(TakeStderrRingLocked()),
                          [this](std::string_view data) { BroadcastToClientsUnlocked(data); });
    }
    // Counted in the same hold: a prompt submitted after `ready` waits for an
    // end of its own.
    if (chat_.turn_done) chat_.turn_done->Signal();
  }
  if (!loading) MaybeSpeakReply(TypeOnly("ready"));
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
  std::string tool, key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid = chat_.proc;
    exit = chat_.exit;
    tool = chat_.tool;
    key = chat_.sess_id;
  }
  if (pid > 0) {
    KillChatProcessGroup(pid);
    if (exit && !exit->WaitFor(restart_wait_, *clock_)) {
      QV_LOG("session {}: restart: timed out waiting for chat process cleanup", ID);
    }
  }
  // Claude Code refuses to resume a conversation it has not stored (none
  // before the first prompt) and exits: it then starts afresh under the
  // same id.
  const bool resume = tool != "claude" || ClaudeConversationExists(key);
  {
    std::lock_guard<std::mutex> lock(mu_);
    meta_.Resumed = resume;
  }
  if (!resume) QV_LOG("session {}: restart: no stored conversation yet, starting afresh as {}", ID, base::SafeText(key));
  return StartPersistentProcess();
}

bool Session::ClaudeConversationExists(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.conversation_seen) return true;
  }
  return ClaudeConversationStored(key);
}

void Session::SkipResumeWithoutConversation() {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!meta_.Resumed) return;
    key = chat_.sess_id;
  }
  // A chat resumed before it ever had a prompt (after a restart of the
  // daemon, say) has nothing Claude Code could resume.
  if (ClaudeConversationExists(key)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    meta_.Resumed = false;
  }
  QV_LOG("session {}: resume: no stored conversation yet, starting afresh as {}", ID, base::SafeText(key));
}

void Session::StopChat() {
  pid_t pid = 0;
  std::shared_ptr<TurnSignal> turn;
  std::shared_ptr<StartResult> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!chat_.structured) return;
    chat_.stopping = true;
    task_timer_.Stop();
    pid = chat_.proc;
    turn = chat_.turn_done;
    ready = chat_.ready;
  }
  KillChatProcessGroup(pid);
  CloseACPWaiters(0, true, true);
  if (turn) turn->Cancel();
  if (ready) ready->Cancel();
  EndStaleCodexApprovals();
  chat_tasks_.Close();
  StopSpeaking();
}

}  // namespace session
