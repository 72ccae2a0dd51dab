// Child processes: fork/exec with their own process group or session, pipes,
// reaping and group kills. SIGPIPE is ignored in our own processes and reset
// to its default in every child before exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

enum class StdioMode { kInherit, kNull, kPipe };

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // KEY=VALUE entries; nullopt inherits our environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working folder; "" keeps ours
  bool new_session = false;        // setsid(): own session and process group
  bool new_process_group = false;  // setpgid(0, 0)
  StdioMode stdin_mode = StdioMode::kNull;
  StdioMode stdout_mode = StdioMode::kInherit;
  StdioMode stderr_mode = StdioMode::kInherit;
  // Sent to the child when this process ends (0: none). The fork then runs
  // on a thread that lives as long as the process, since the kernel sends
  // it when the forking thread ends; a child whose parent is already gone
  // exits before exec.
  int parent_death_signal = 0;
};

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // our end of the child's standard input (write)
  int stdout_fd = -1;  // read
  int stderr_fd = -1;  // read
};

// Starts the program. An exec failure is reported here ("exec <prog>: <why>").
Result<Child> Spawn(const SpawnOptions& opts);

// Waits for the child; returns its exit code, or 128+signal when killed.
int WaitExit(pid_t pid);
// How a reaped child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // exit code when it exited; -1 otherwise
  int signal = 0;  // the terminating signal; 0 when it exited
};
ExitStatus WaitStatus(pid_t pid);
// write() that never raises SIGPIPE in this thread (EPIPE instead).
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len);
// Non-blocking: the exit code when the child has ended.
std::optional<int> TryWait(pid_t pid);
// Signals the whole process group (negative pid), falling back to the pid.
void KillGroup(pid_t pid, int sig);

struct RunResult {
  int exit_code = -1;   // the child's exit code, or 128+signal when killed
  int term_signal = 0;  // the signal that ended the child; 0 when it exited
  std::string out;
  std::string err;
  bool timed_out = false;  // the deadline passed and the group was killed
  bool cancelled = false;  // the stop token fired and the group was killed
};
// Runs a command to its end in its own process group, collecting its output
// and writing `input` (when given) to its standard input in the same loop, so
// no amount of text on either side can stall on a full pipe. The context
// bounds the whole call, the wait for the child's exit included: at the
// deadline or at a stop request the child's whole process group is killed.
// The child is always reaped before Run returns. A write error on standard
// input (the child stopped reading) is not a failure of its own; the exit
// status tells. A context that is already done starts nothing.
Result<RunResult> Run(const SpawnOptions& opts, const Context& ctx,
                      std::optional<std::string_view> input = std::nullopt);
// The same with a time-out from now.
Result<RunResult> Run(const SpawnOptions& opts, std::chrono::milliseconds timeout);
// Why a run did not succeed: "deadline exceeded", "cancelled",
// "signal: <name>" (e.g. "signal: killed") or "exit status <n>"; nullopt when
// the child exited with 0.
std::optional<std::string> RunFailure(const RunResult& r);

// Our environment without the named variables (secrets never pass to children).
std::vector<std::string> EnvironWithout(const std::vector<std::string>& names);
// The variables the daemon reads that must never reach a child process.
const std::vector<std::string>& SecretEnvNames();

// Looks a program up in PATH (or checks a path with "/"); "" when not found.
std::string LookPath(const std::string& name);

// The folder holding our own executable (/proc/self/exe).
std::string ExecutableDir();

// Ignore SIGPIPE in this process (every role does this first).
void IgnoreSigpipe();

}  // namespace base
