// Child processes: fork/exec with their own process group or session, pipes,
// reaping and group kills. SIGPIPE is ignored in our own processes and reset
// to its default in every child before exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
// Non-blocking: the exit code when the child has ended.
std::optional<int> TryWait(pid_t pid);
// Signals the whole process group (negative pid), falling back to the pid.
void KillGroup(pid_t pid, int sig);

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};
// Runs a command to its end, collecting its output. After `timeout` the
// child's whole process group is killed and timed_out is set.
Result<RunResult> Run(const SpawnOptions& opts, std::chrono::milliseconds timeout);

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
