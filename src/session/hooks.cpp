/*
 * Installs a bash script that runs before each agent tool call and writes a one-line summary of
 * the tool to /tmp/quorvane-tool-<session>.txt, skipping read-only tools and commands.
 * InstallHooks sets the order: InstallHookScript writes the script under HookDir,
 * InstallClaudeHook registers its path in ~/.claude/settings.json, and CleanupCodexHooks removes
 * our entries from ~/.codex/hooks.json. Both JSON editors treat an entry as ours when its command
 * lies in HookDir, whatever the script's name. Failures are logged, and the user's files are left
 * as they were.
 */
#include "session/hooks.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace session {
namespace {

// The tool file is named by the session key, so only a plain key is used;
// it is written to a fresh 0600 temporary file and renamed over the name,
// which replaces (never follows) whatever lies there. Claude Code passes
// tool_name/tool_input/session_id, Copilot toolName/toolArgs/sessionId.
const char kHookScript[] = R"SH(#!/bin/bash
# PreToolUse hook: writes tool context for quorvane push notifications.
INPUT=$(cat)
if [ -n "$QUORVANE_SESSION_ID" ]; then
  SESSION_ID="$QUORVANE_SESSION_ID"
else
  SESSION_ID=$(printf '%s' "$INPUT" | jq -r '.session_id // .sessionId // empty' 2>/dev/null)
fi
ARGS='(.tool_input // (.toolArgs | if type == "string" then (fromjson? // {}) else . end) // {})'
TOOL=$(printf '%s' "$INPUT" | jq -r '.tool_name // .toolName // empty' 2>/dev/null)
DESC=$(printf '%s' "$INPUT" | jq -r "$ARGS.description // empty" 2>/dev/null)
FILE=$(printf '%s' "$INPUT" | jq -r "$ARGS.file_path // empty" 2>/dev/null)
CMD=$(printf '%s' "$INPUT" | jq -r "$ARGS.command // empty" 2>/dev/null)

case "$TOOL" in
  Read|Glob|Grep|WebSearch|WebFetch) exit 0 ;;
  TaskCreate|TaskUpdate|TaskGet|TaskList|TaskStop|TaskOutput) exit 0 ;;
  ToolSearch|SendMessage) exit 0 ;;
esac
case "$FILE" in
  */memory/*|*/MEMORY.md|*/CLAUDE.md) exit 0 ;;
esac
if [ "$TOOL" = "Bash" ] || [ "$TOOL" = "bash" ]; then
  case "$(printf '%s' "$CMD" | awk '{print $1}')" in
    cat|ls|head|tail|find|wc|file|stat|du|df|tree|sort|uniq|tr|cut|awk|grep|rg) exit 0 ;;
    which|type|env|printenv|id|whoami|hostname|uname|free|ps|lsblk|ip|ss|dig) exit 0 ;;
    realpath|readlink|dirname|basename|diff|md5sum|sha256sum|base64) exit 0 ;;
    curl|jq|docker) exit 0 ;;
  esac
  case "$CMD" in
    "git log"*|"git diff"*|"git show"*|"git status"*|"git branch"*) exit 0 ;;
  esac
fi

if [ -n "$DESC" ]; then
  SUMMARY="$TOOL: $DESC"
else
  BASENAME=$(basename "$FILE" 2>/dev/null)
  case "$TOOL" in
    Write) SUMMARY="Write $BASENAME" ;;
    Edit) SUMMARY="Edit $BASENAME" ;;
    Bash|bash) SUMMARY="Run: $(printf '%s' "$CMD" | head -c 80)" ;;
    Agent) SUMMARY="Agent: $(printf '%s' "$INPUT" | jq -r "$ARGS.description // empty" 2>/dev/null | head -c 80)" ;;
    *) if [ -n "$BASENAME" ]; then SUMMARY="$TOOL: $BASENAME"; else SUMMARY="$TOOL"; fi ;;
  esac
fi

case "$SESSION_ID" in
  ''|*[!A-Za-z0-9_-]*) exit 0 ;;
esac
TMP=$(mktemp /tmp/quorvane-tool-XXXXXXXXXX) || exit 0
if printf '%s\n' "$SUMMARY" > "$TMP" && mv -fT "$TMP" "/tmp/quorvane-tool-${SESSION_ID}.txt"; then
  exit 0
fi
rm -f "$TMP"
exit 0
)SH";

std::string Home() { return base::HomeDir(); }

// The folder that both JSON editors match commands against; HookScriptPath sits directly in it.
std::string HookDir() { return base::JoinPath(Home(), ".config/quorvane/hooks"); }

}  // namespace

std::string HookScriptPath() { return base::JoinPath(HookDir(), "prompt-context.sh"); }

// The static is built once, on the first call, and the returned reference stays valid for the
// program's life.
const std::string& HookScriptText() {
  static const std::string text = kHookScript;
  return text;
}

std::string InstallHookScript() {
  const std::string path = HookScriptPath();
  // When the file on disk already holds this exact text, the path is returned without writing, so
  // the script is rewritten only after its text changes.
  if (auto cur = base::ReadFile(path); cur && *cur == HookScriptText()) return path;
  // The folder is made first, and the write runs only if that succeeded. Mode 0755 keeps the
  // script executable for the agent that runs it.
  base::Error err = base::MakeDirs(HookDir(), 0755);
  if (!err) err = base::WriteFileAtomic(path, HookScriptText(), 0755);
  if (err) {
    // An empty result makes InstallHooks skip both JSON edits.
    QV_LOG("failed to install hook script: {}", err.message());
    return "";
  }
  QV_LOG("installed hook script: {}", path);
  return path;
}

// Starts from an empty object when settings.json does not exist and keeps a parsed object. An
// unparseable or non-object file is moved aside before it is replaced, and a file that exists but
// cannot be read makes it give up.
void InstallClaudeHook(const std::string& path) {
  const std::string dir = base::JoinPath(Home(), ".claude");
  const std::string settings = base::JoinPath(dir, "settings.json");
  base::Json doc = base::Json::object();
  if (auto text = base::ReadFile(settings); text) {
    auto parsed = base::ParseJSON(*text);
    if (parsed && parsed->is_object()) {
      doc = std::move(*parsed);
    } else {
      // Never replace the user's settings with a document holding only the
      // hook: keep the old file beside it.
      std::string why = parsed ? "not a JSON object" : parsed.error().message();
      // An empty result from MoveAsideCorrupt counts as failure, because writing anyway would lose
      // the user's settings.
      if (base::MoveAsideCorrupt(settings, why).empty()) {
        QV_LOG("claude hook not configured: {} cannot be moved aside", settings);
        return;
      }
    }
  } else if (base::FileExists(settings)) {
    QV_LOG("claude hook not configured: read {}: {}", settings, text.error().message());
    return;
  }

  // A "hooks" value that is not an object, or a PreToolUse that is not an array, is replaced by an
  // empty one; all other keys of the document are kept.
  base::Json hooks = doc.contains("hooks") && doc["hooks"].is_object() ? doc["hooks"] : base::Json::object();
  base::Json pre = hooks.contains("PreToolUse") && hooks["PreToolUse"].is_array() ? hooks["PreToolUse"]
                                                                                    : base::Json::array();
  // Commands in this folder count as ours, so an entry calling <folder>/old.sh is pointed at path
  // instead of gaining a second entry.
  const std::string folder = base::DirName(path);
  bool found = false;
  for (auto& entry : pre) {
    if (!entry.is_object() || !entry.contains("hooks") || !entry["hooks"].is_array()) continue;
    for (const auto& h : entry["hooks"]) {
      if (h.is_object() && h.contains("command") && h["command"].is_string() && h["command"] == path) found = true;
    }
    // Once found is set it stays set, so entries after a match are not rewritten.
    if (found) continue;
    for (auto& h : entry["hooks"]) {
      if (!h.is_object()) continue;
      std::string command = h.contains("command") && h["command"].is_string() ? h["command"].get<std::string>() : "";
      if (base::DirName(command) == folder) {
        h["command"] = path;
        found = true;
      }
    }
  }
  if (!found) {
    // Reached only when no entry named path or a script in our folder; it adds one entry with an
    // empty matcher and a single command hook for path.
    pre.push_back({{"matcher", ""}, {"hooks", base::Json::array({{{"type", "command"}, {"command", path}}})}});
  }
  hooks["PreToolUse"] = std::move(pre);
  doc["hooks"] = std::move(hooks);
  base::Error err = base::MakeDirs(dir, 0755);
  if (!err) err = base::WriteFileAtomic(settings, base::MarshalIndent(doc), 0644);
  if (err) {
    QV_LOG("failed to write claude settings: {}", err.message());
    return;
  }
  QV_LOG("claude hook configured: {}", settings);
}

// Leaves the file untouched when it is missing, is not a JSON object or has no "hooks" object. It
// writes the file only when an entry was removed.
void CleanupCodexHooks() {
  const std::string file = base::JoinPath(Home(), ".codex/hooks.json");
  auto text = base::ReadFile(file);
  if (!text) return;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object() || !doc->contains("hooks") || !(*doc)["hooks"].is_object()) return;
  const std::string folder = HookDir();
  // An entry is ours when any of its hooks has a string command whose folder is HookDir.
  auto ours = [&](const base::Json& entry) {
    if (!entry.is_object() || !entry.contains("hooks") || !entry["hooks"].is_array()) return false;
    for (const auto& h : entry["hooks"]) {
      if (h.is_object() && h.contains("command") && h["command"].is_string() &&
          base::DirName(h["command"].get<std::string>()) == folder) {
        return true;
      }
    }
    return false;
  };
  base::Json& hooks = (*doc)["hooks"];
  bool dropped = false;
  std::vector<std::string> emptied;
  // Example: {PreToolUse: [ours], Stop: [ours, other]} leaves Stop as [other] and marks PreToolUse
  // for removal.
  for (auto& [event, entries] : hooks.items()) {
    if (!entries.is_array()) continue;
    base::Json kept = base::Json::array();
    bool dropped_here = false;
    for (const auto& e : entries) {
      if (ours(e)) {
        dropped_here = true;
      } else {
        kept.push_back(e);
      }
    }
    if (!dropped_here) continue;
    dropped = true;
    // An event left with no entries is recorded in emptied and erased after the loop, because
    // erasing keys while items() is being walked would break the iteration.
    if (kept.empty()) {
      emptied.push_back(event);
    } else {
      entries = std::move(kept);
    }
  }
  // When nothing of ours was found there is no write, so the user's formatting survives.
  if (!dropped) return;
  for (const auto& event : emptied) hooks.erase(event);
  if (auto err = base::WriteFileAtomic(file, base::MarshalIndent(*doc), 0644)) {
    QV_LOG("failed to clean codex hooks: {}", err.message());
    return;
  }
  QV_LOG("cleaned quorvane hooks from codex: {}", file);
}

void InstallHooks() {
  const std::string path = InstallHookScript();
  if (path.empty()) return;
  InstallClaudeHook(path);
  CleanupCodexHooks();
}

}  // namespace session
