/*
 * Runs the session-lock commands for SessionLocker::Lock and turns each command's result into
 * either its output or a one-line reason. That way a final failure can name what went wrong with
 * both the loginctl route and the screensaver fallback.
 */
#include "input/session_lock.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"

namespace input {
namespace {

std::string LimitText(std::chrono::milliseconds limit) {
  // 5000 ms gives "5s" and 1500 ms gives "1500ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// Returns the first line that is not blank, trimmed, or "" when every line is blank.
std::string FirstLine(std::string_view text) {
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// One command's result: its output when it succeeded, else why it did not.
struct Outcome {
  bool ok = false;
  std::string out;
  std::string why;
};

Outcome RunCommand(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  base::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.env = base::EnvironWithout(base::SecretEnvNames());
  auto r = base::Run(opts, limit);
  Outcome o;
  if (!r.ok()) {
    o.why = r.error().message();
  } else if (r->timed_out) {
    o.why = "timed out after " + LimitText(limit);
  } else if (r->exit_code != 0) {
    // The first line of the command's own stderr is the clearest reason; the exit status is used
    // only when stderr has nothing to say.
    o.why = FirstLine(r->err);
    if (o.why.empty()) o.why = "exit status " + std::to_string(r->exit_code);
  } else {
    o.ok = true;
    o.out = r->out;
  }
  return o;
}

}  // namespace

base::Error SessionLocker::Lock() const {
  std::string loginctl_why;
  std::string id;
  // A set but empty XDG_SESSION_ID counts as unset.
  if (const char* env = std::getenv("XDG_SESSION_ID"); env && *env) {
    id = env;
  } else {
    Outcome shown = RunCommand(
        {"loginctl", "show-user", std::to_string(::getuid()), "--property=Display", "--value"}, limit_);
    if (shown.ok) {
      id = FirstLine(shown.out);
      // loginctl succeeded but printed nothing, so there is no session to lock.
      if (id.empty()) loginctl_why = "no graphical session";
    } else {
      loginctl_why = shown.why;
    }
  }
  if (!id.empty()) {
    Outcome locked = RunCommand({"loginctl", "lock-session", id}, limit_);
    if (locked.ok) {
      QV_LOG("input: session locked (loginctl lock-session {})", base::SafeText(id));
      return {};
    }
    // A failed lock-session replaces the empty earlier reason, so loginctl_why holds the last
    // loginctl failure when the fallback runs.
    loginctl_why = locked.why;
  }
  Outcome saver = RunCommand({"xdg-screensaver", "lock"}, limit_);
  if (saver.ok) {
    QV_LOG("input: session locked (xdg-screensaver)");
    return {};
  }
  base::Error err("lock failed: loginctl: " + loginctl_why + "; xdg-screensaver: " + saver.why);
  QV_LOG("input: {}", base::SafeText(err.message()));
  return err;
}

}  // namespace input
