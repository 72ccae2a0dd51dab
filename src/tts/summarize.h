// Spoken summaries: an agent's message, written for the eye, shortened for
// the ear by the Claude Code program (model "haiku"), with the markdown
// stripped; the stripped message is the fallback whenever the program is
// missing, fails or answers nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tts {

// One earlier turn of the conversation (JSON {"role": ..., "text": ...}).
struct HistoryTurn {
  std::string Role;
  std::string Text;
};

// The text to speak, meaningful also next to an error (which only a failed
// run of the program gives: "claude summarize: <cause>"). Without a context
// the call is bounded by 15 s.
struct Summary {
  std::string text;
  base::Error err;
};
Summary Summarize(const base::Context* ctx, std::string_view text, const std::vector<HistoryTurn>& history);

// Markdown removed: code fences, emphasis, links, images, headings, list
// markers and rules; runs of blanks and blank lines squeezed; trimmed.
std::string StripMarkdown(std::string_view s);

// Internals, also used by the tests.
std::string BuildSummarizePrompt(std::string_view text, const std::vector<HistoryTurn>& history);
const std::string& SummarizeSystemPrompt();
// The command line: claude -p --model haiku --tools "" --append-system-prompt <prompt>.
std::vector<std::string> SummarizeArgs(const std::string& claude);

}  // namespace tts
