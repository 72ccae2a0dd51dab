// The Copilot and Gemini session homes under ~/.quorvane: the folders and
// files those agents are pointed at through their environment.
#pragma once

#include <string>

namespace session {

// ~/.quorvane/copilot-sessions/<key>; "" for an empty key. Creates nothing.
std::string CopilotHomeDir(const std::string& key);
// Creates the Copilot home with its hook configuration (the documented
// <home>/hooks.json, and <home>/hooks/hooks.json, the file the Copilot CLI
// reads) and returns it; "" on failure.
std::string EnsureCopilotHome(const std::string& key);
// Writes the instruction text as ~/.quorvane/copilot-instructions/AGENTS.md
// (and as quorvane.instructions.md, the name the Copilot CLI reads there)
// and returns the folder; "" on failure.
std::string EnsureCopilotInstructionsDir();
// Writes {} to ~/.quorvane/gemini-sessions/<key>/settings.json and returns
// the file; "" for an empty key or on failure.
std::string EnsureGeminiSettings(const std::string& key);
// The name of the folder in which Gemini keeps the chats of a working
// folder: its entry in ~/.gemini/projects.json, else the folder's last
// element.
std::string GeminiProjectSlug(const std::string& cwd);

// Lists the folder as trusted in ~/.gemini/trustedFolders.json (Gemini CLI
// applies approval modes only in trusted folders). False when the file is
// not a JSON table or cannot be written.
bool TrustGeminiFolder(const std::string& cwd);

}  // namespace session
