// The pure pieces of the Agent Client Protocol code: command line and
// environment, context windows, diffs, content text, option choice, raw
// member text, and the one-message mailbox the set-up and the permission
// waiters wait on.
#include <cstdlib>

#include "base/raw_json.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/acp.h"
#include "session/homes.h"
#include "session/instructions.h"

namespace session {

std::string ACPLogForm(std::string_view line) {
  const char* d = std::getenv("QUORVANE_DEBUG");
  // Any QUORVANE_DEBUG value other than exactly "1" gives the short preview form.
  if (d && std::string_view(d) == "1") return std::string(line);
  return PromptPreview(line);
}

bool IsACPTool(std::string_view tool) { return tool == "copilot" || tool == "gemini"; }

int64_t ACPContextWindow(std::string_view tool, std::string_view model) {
  // Substrings are tested in order and the first match wins: "gpt-5-mini" gives 1048576, "gpt-4o"
  // gives 128000. A model matching none of them falls back by tool, for example an empty model
  // under "gemini" gives 1048576.
  auto has = [&](std::string_view s) { return model.find(s) != std::string_view::npos; };
  if (has("gemini-2.5") || has("gemini-3") || has("gpt-5")) return 1048576;
  if (has("gpt-4")) return 128000;
  if (has("claude") || has("o4-mini") || has("o3")) return 200000;
  if (tool == "gemini") return 1048576;
  return 200000;
}

std::vector<std::string> ACPArgs(const std::string& tool, const std::string& model, const std::string& effort,
                                 const std::string& mode) {
  // --acp always comes first; a tool other than gemini or copilot gets nothing else.
  std::vector<std::string> args{"--acp"};
  if (tool == "gemini") {
    if (!model.empty()) args.insert(args.end(), {"--model", model});
    // Only plan and auto_edit go through --approval-mode; yolo is its own flag, and other modes
    // add nothing.
    if (mode == "plan" || mode == "auto_edit") args.insert(args.end(), {"--approval-mode", mode});
    if (mode == "yolo") args.push_back("--yolo");
  } else if (tool == "copilot") {
    if (!model.empty()) args.insert(args.end(), {"--model", model});
    if (!effort.empty()) args.insert(args.end(), {"--effort", effort});
    if (mode == "yolo") args.push_back("--yolo");
    // This mode expands into four flags together.
    if (mode == "allow-all-tools") {
      args.insert(args.end(), {"--allow-all-tools", "--allow-all-paths", "--allow-all-urls", "--no-ask-user"});
    }
  }
  return args;
}

ACPEnvSources ACPEnvSources::Default() {
  ACPEnvSources s;
  s.copilot_home = EnsureCopilotHome;
  s.copilot_instructions = EnsureCopilotInstructionsDir;
  s.ai_instructions = EnsureAIInstructionsFile;
  s.gemini_settings = EnsureGeminiSettings;
  return s;
}

// A source function is called only when it is set. An unset function or a "" result drops that
// entry, and key reaches only the home and settings sources.
std::vector<std::string> ACPEnvExtra(const std::string& tool, const std::string& key, const ACPEnvSources& src) {
  std::vector<std::string> out;
  auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) out.push_back(std::string(name) + "=" + value);
  };
  if (tool == "copilot") {
    add("COPILOT_HOME", src.copilot_home ? src.copilot_home(key) : "");
    add("COPILOT_CUSTOM_INSTRUCTIONS_DIRS", src.copilot_instructions ? src.copilot_instructions() : "");
  } else if (tool == "gemini") {
    add("GEMINI_SYSTEM_MD", src.ai_instructions ? src.ai_instructions() : "");
    add("GEMINI_CLI_SYSTEM_SETTINGS_PATH", src.gemini_settings ? src.gemini_settings(key) : "");
  }
  return out;
}

namespace {

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The mark goes at the start and after each newline, so "a\nb" with '+' gives "+a\n+b" with no
// final newline.
std::string PrefixLines(const std::string& text, char mark) {
  std::string out(1, mark);
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.push_back(mark);
  }
  return out;
}

}  // namespace

std::string FormatACPDiff(const std::string& old_text, const std::string& new_text) {
  const std::string old_t = TrimTrailingNewlines(old_text);
  const std::string new_t = TrimTrailingNewlines(new_text);
  // The checks use the untrimmed texts, so old "" and new "x\n" give "+x" through PrefixLines.
  if (old_text.empty() && !new_text.empty()) return PrefixLines(new_t, '+');
  if (new_text.empty() && !old_text.empty()) return PrefixLines(old_t, '-');
  std::string out;
  // Without common-line matching, every old line is removed and every new line added: "a\nb" to
  // "c" gives "-a\n-b\n+c\n".
  for (const auto& line : base::Split(old_t, "\n")) out += "-" + line + "\n";
  for (const auto& line : base::Split(new_t, "\n")) out += "+" + line + "\n";
  return out;
}

std::string ExtractACPToolContent(const base::Json& content) {
  if (!content.is_array()) return "";
  std::vector<std::string> parts;
  // Items that are not objects, types other than content and diff, and empty texts are skipped;
  // the rest are joined with "\n".
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    const std::string type = base::GetString(item, "type");
    if (type == "content") {
      auto inner = item.find("content");
      if (inner != item.end() && inner->is_object()) {
        std::string text = base::GetString(*inner, "text");
        if (!text.empty()) parts.push_back(std::move(text));
      }
    } else if (type == "diff") {
      parts.push_back(FormatACPDiff(base::GetString(item, "oldText"), base::GetString(item, "newText")));
    }
  }
  return base::Join(parts, "\n");
}

ACPOptionChoice ChooseACPOptions(const base::Json& options) {
  ACPOptionChoice c;
  bool have_allow = false;
  std::vector<std::string> ids;
  if (options.is_array()) {
    // A non-object option keeps a "" placeholder so the front and back positions still match the
    // list.
    for (const auto& o : options) ids.push_back(o.is_object() ? base::GetString(o, "optionId") : "");
  }
  auto allowish = [](const std::string& k) {
    return k.find("allow") != std::string::npos || k.find("proceed") != std::string::npos;
  };
  // Allow once before allow always, the first of each kind.
  for (int pass = 0; pass < 2 && !have_allow; ++pass) {
    for (const auto& id : ids) {
      const std::string k = base::ToLower(id);
      if (allowish(k) && k.find(pass == 0 ? "once" : "always") != std::string::npos) {
        c.allow = id;
        have_allow = true;
        break;
      }
    }
  }
  for (const auto& id : ids) {
    const std::string k = base::ToLower(id);
    if (allowish(k)) continue;  // a refusal never picks an allowing option
    if (k.find("cancel") != std::string::npos || k.find("deny") != std::string::npos ||
        k.find("reject") != std::string::npos) {
      c.deny = id;
      c.has_deny = true;
      break;
    }
  }
  // The fallback allow is the first id, whatever its name, even a "" placeholder.
  if (!have_allow && !ids.empty()) c.allow = ids.front();
  // ["allow_once","allow_always"] find no deny here either, so has_deny stays false.
  if (!c.has_deny && !ids.empty()) {
    // The last option refuses, unless its name says it allows: a refusal
    // never picks an allowing option.
    const std::string& last = ids.back();
    if (!allowish(base::ToLower(last))) {
      c.deny = last;
      c.has_deny = true;
    }
  }
  return c;
}

std::optional<std::string> RawJSONMember(std::string_view line, std::string_view name) {
  auto members = base::RawMembers(line);
  if (!members) return std::nullopt;
  const std::string* v = base::FindRawMember(*members, name);
  if (!v) return std::nullopt;
  return *v;
}

bool ACPMailbox::Put(std::string msg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The single slot drops a second message until Wait takes the first.
    if (closed_ || msg_) return false;
    msg_ = std::move(msg);
  }
  cv_.notify_all();
  return true;
}

void ACPMailbox::Close() {
  std::shared_ptr<base::Timer> timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // The timer is moved out under mu_ and stopped without holding mu_, which its callback also
    // takes.
    timer = std::move(timer_);
  }
  if (timer) timer->Stop();
  cv_.notify_all();
}

void ACPMailbox::StartDeadline(base::Duration d, base::Clock& clock) {
  uint64_t gen;
  std::shared_ptr<base::Timer> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clearing expired_ lets a new deadline wait afresh after an earlier one passed.
    expired_ = false;
    // Each call gets a new generation; a callback from an older deadline sees a different gen_ and
    // does nothing.
    gen = ++gen_;
    old = std::move(timer_);
  }
  if (old) old->Stop();
  // Through the weak pointer the timer never keeps the mailbox alive. Without shared_ptr ownership
  // the pointer is empty, and the deadline never fires.
  std::weak_ptr<ACPMailbox> weak = weak_from_this();
  auto timer = clock.AfterFunc(d, [weak, gen] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->gen_ != gen) return;
      self->expired_ = true;
    }
    self->cv_.notify_all();
  });
  std::lock_guard<std::mutex> lock(mu_);
  // A Close or newer StartDeadline that ran during AfterFunc wins, and this timer is stopped
  // instead of stored.
  if (gen_ == gen && !closed_) {
    timer_ = std::move(timer);
  } else {
    timer->Stop();
  }
}

ACPMailbox::Wake ACPMailbox::Wait(std::string* msg) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return msg_.has_value() || closed_ || expired_; });
  // A waiting message is returned even after Close or expiry, and the slot is emptied for the next
  // Put.
  if (msg_) {
    if (msg) *msg = std::move(*msg_);
    msg_.reset();
    return Wake::kMessage;
  }
  if (closed_) return Wake::kClosed;
  // expired_ stays set, so later waits return kDeadline at once until StartDeadline runs again.
  return Wake::kDeadline;
}

}  // namespace session
