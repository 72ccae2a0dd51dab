// `ring`: pushes a notice, or a yes/no question, to the user's devices
// through the local daemon, optionally with a file stored in the stash.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/ring.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "config/flags.h"
#include "status/client.h"

namespace app {
namespace {

void Err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Standard input as the message: only when it is a pipe or a file, never a
// terminal or a device.
std::string ReadPipedInput() {
  struct stat st {};
  // A failed fstat or a character device, which includes a terminal, yields no message, so the
  // command never waits for typed input.
  if (::fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode)) return "";
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Reading continues until end of file or an error, so this blocks until the writer closes the
    // pipe.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return std::string(base::TrimSpace(text));
}

}  // namespace

base::Result<std::string> StashPutForRing(const std::string& path, const std::string& self) {
  std::string exe = self;
  // An empty self is resolved through /proc/self/exe. The buffer keeps one byte spare, and only
  // the n bytes returned are used.
  if (exe.empty()) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return base::Error("resolve executable: " + std::string(std::strerror(errno)));
    exe.assign(buf, static_cast<size_t>(n));
  }
  base::SpawnOptions opts;
  // The child runs this same executable as "stash put <path>", with stdin closed and both outputs
  // captured.
  opts.argv = {exe, "stash", "put", path};
  opts.stdin_mode = base::StdioMode::kNull;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  // A big file may take its time; the command has no limit of its own.
  auto run = base::Run(opts, std::chrono::hours(24 * 365));
  if (!run.ok()) return run.error();
  // A failure is reported by the child's own stderr text if it wrote any; otherwise by the signal
  // or the exit status.
  if (run->exit_code != 0) {
    std::string err(base::TrimSpace(run->err));
    if (!err.empty()) return base::Error(err);
    // Codes above 128 are read as a signal number plus 128.
    if (run->exit_code > 128) return base::Errorf("signal: {}", ::strsignal(run->exit_code - 128));
    return base::Errorf("exit status {}", run->exit_code);
  }
  std::string out(base::TrimSpace(run->out));
  // The hash is the first 12 characters of the trimmed output, and shorter output is an error.
  if (out.size() < 12) return base::Errorf("unexpected stash put output: {}", base::Quote(out));
  return out.substr(0, 12);
}

int RunNotifyCLI(const std::vector<std::string>& args, const std::string& self) {
  std::string title, file;
  bool ask = false;
  config::FlagSet fs;
  fs.String(&title, "title", "notification title (defaults to host name)");
  fs.Bool(&ask, "ask", "wait for Yes/No response from the user");
  fs.String(&file, "file",
            "stash this file and embed its [stash:hash:name] token in the body \u2014 tap-to-preview on the device");
  fs.usage = [&fs](std::string* out) { *out += "Usage of notify:\n" + fs.Defaults(); };
  std::string parse_out;
  auto st = fs.Parse(args, &parse_out);
  // Both help and parse errors exit with 2. For an error, the first line of the parser's output
  // becomes the message.
  if (st != config::FlagSet::Status::kOk) {
    // The parser wrote its message (when it has one) and the usage text.
    std::string message = "flag: help requested";
    if (st == config::FlagSet::Status::kError) message = parse_out.substr(0, parse_out.find('\n'));
    Err(parse_out);
    Err("notify: " + message + "\n");
    return 2;
  }

  std::string msg(base::TrimSpace(base::Join(fs.Args(), " ")));
  if (!file.empty()) {
    auto hash = StashPutForRing(file, self);
    if (!hash.ok()) {
      Err("notify: stash " + file + ": " + hash.error().message() + "\n");
      return 2;
    }
    std::string token = "[stash:" + *hash + ":" + base::BaseName(file) + "]";
    // The stash token goes in front of any message words.
    msg = msg.empty() ? token : token + " " + msg;
  }
  // Standard input is read only when neither words nor a file gave a message.
  if (msg.empty()) msg = ReadPipedInput();
  if (msg.empty()) {
    Err("notify: body required (positional arg or stdin)\n");
    return 2;
  }

  auto client = status::Dial();
  if (!client.ok()) {
    Err("notify: host not running\n");
    return 2;
  }
  status::Request req;
  req.cmd = "notify";
  req.title = title;
  req.body = msg;
  req.ask = ask;
  // When QUORVANE_SESSION_ID is set, the request carries it as the session.
  if (const char* key = std::getenv("QUORVANE_SESSION_ID")) req.session_uuid = key;
  auto resp = client->Send(req);
  client->Close();
  if (!resp.ok()) {
    Err("notify: " + resp.error().message() + "\n");
    return 2;
  }
  if (!resp->error.empty()) {
    Err("notify: " + resp->error + "\n");
    return 2;
  }
  const std::string& result = resp->notify_result;
  // A muted push exits with 0 even when an answer was asked for.
  if (result == "muted") {
    Out("push muted by user\n");
    return 0;
  }
  // Without --ask, any other result counts as success.
  if (!ask) return 0;
  if (result == "yes") {
    Out("yes\n");
    return 0;
  }
  // Exit codes follow the answer: 0 for yes, 1 for no, and 2 for anything else, which is reported
  // as a timeout.
  if (result == "no") {
    Out("no\n");
    return 1;
  }
  Err("notify: no response (timeout)\n");
  return 2;
}

// An empty self makes StashPutForRing find the executable through /proc.
int CmdRing(const std::vector<std::string>& args) { return RunNotifyCLI(args, ""); }

}  // namespace app
