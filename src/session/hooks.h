// The PreToolUse hook that tells push notifications which tool an agent is
// about to run: the script, its registration with Claude Code, and the
// removal of our old entries from Codex's hooks file.
#pragma once

#include <string>

namespace session {

// ~/.config/quorvane/hooks/prompt-context.sh
std::string HookScriptPath();
// The script's text.
const std::string& HookScriptText();
// Writes the script when it is missing or differs; its path, or "" on failure.
std::string InstallHookScript();
// Registers the script at `path` in ~/.claude/settings.json.
void InstallClaudeHook(const std::string& path);
// Removes entries calling a script of our hook folder from ~/.codex/hooks.json.
void CleanupCodexHooks();
// Once at daemon start: script, Claude registration, Codex clean-up.
void InstallHooks();

}  // namespace session
