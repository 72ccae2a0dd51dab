// The standing instruction text every launched agent is given, in a file
// under ~/.quorvane that the agent's program adds to its system prompt.
#pragma once

#include <string>

namespace session {

// The tool text: the companion commands, stash file tokens and how to hand
// files back, with this user's stash files folder filled in.
std::string AIToolInstructions();
// The tool text followed by the rules for spoken conversations.
std::string VoiceInstructions();

// Write the text to ~/.quorvane/ai-instructions.md (or -voice.md) in one
// step (a reader never sees half a file) and return the path; "" when the
// file cannot be written.
std::string EnsureAIInstructionsFile();
std::string EnsureVoiceInstructionsFile();
// The voice file when speak is on, else the tool file.
std::string ChatInstructionsFile(bool speak);

}  // namespace session
