/*
 * Produces the text to speak for an agent's message: a shortened version from the program that
 * base::LookPath finds as "claude", when it can be run, otherwise the message with its markdown
 * stripped. Summarize trims the message, builds the argument list with SummarizeArgs and the
 * prompt with BuildSummarizePrompt, runs the program with secret environment variables removed,
 * and passes whichever text it keeps through StripMarkdown. The regular expressions are compiled
 * once, on first use.
 */
#include "tts/summarize.h"

#include <re2/re2.h>

#include <chrono>

#include "base/process.h"
#include "base/strings.h"

namespace tts {
namespace {

// Applies only when the caller passes no context.
constexpr auto kDefaultTimeout = std::chrono::seconds(15);

struct Patterns {
  // (?s) lets the body span lines; the fence and its language word go, the code inside is kept.
  RE2 code_block{"(?s)```[A-Za-z0-9]*\n(.*?)\n?```"};
  RE2 code_span{"`([^`]+)`"};
  // Triple markers are stripped before double and single ones; opening and closing markers are
  // separate alternatives, so "**a__" is stripped as well.
  RE2 bold_italic{R"((\*\*\*|___)([^*_]+)(\*\*\*|___))"};
  RE2 bold{R"((\*\*|__)([^*_]+)(\*\*|__))"};
  // The text inside single markers may not start or end with a blank, so "a * b * c" stays as it
  // is.
  RE2 italic{R"((\*|_)([^*_\s][^*_]*[^*_\s]|[^*_\s])(\*|_))"};
  RE2 strike{"~~([^~]+)~~"};
  // Images go before links, or the link pattern would take "[alt](url)" and leave "!alt".
  RE2 image{R"(!\[([^\]]*)\]\(([^)]+)\))"};
  RE2 link{R"(\[([^\]]+)\]\(([^)]+)\))"};
  RE2 heading{R"((?m)^#{1,6}\s+)"};
  RE2 bullet_line{"(?m)^[\\s]*[-*\u2022]\\s+"};
  RE2 ordered_li{R"((?m)^[\s]*\d+\.\s+)"};
  RE2 hr{R"((?m)^-{3,}\s*$)"};
  RE2 blanks{"[ \t]+"};
  RE2 blank_lines{"\n{3,}"};
};

const Patterns& CompiledPatterns() {
  static const Patterns p;
  return p;
}

// Blanks and ASCII punctuation separate words, "_" does not: "tool-call" becomes "Tool-Call",
// "tool_call" becomes "Tool_call".
bool IsSeparator(uint32_t cp) {
  if (base::IsUnicodeSpace(cp)) return true;
  if (cp >= 0x80) return false;
  char c = static_cast<char>(cp);
  return !(std::isalnum(static_cast<unsigned char>(c)) || c == '_');
}

// Every character after a separator (and the first) in upper case.
std::string TitleCase(std::string_view s) {
  std::string out;
  bool after_sep = true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = base::DecodeRune(s, i, &cp);
    // A byte DecodeRune cannot read (length 0) is copied as is, and the character after it is not
    // upper-cased.
    if (len == 0) {
      out.push_back(s[i]);
      ++i;
      after_sep = false;
      continue;
    }
    // Only ASCII is upper-cased; a word starting with "é" keeps it.
    if (after_sep && cp < 0x80) {
      out.push_back(static_cast<char>(std::toupper(static_cast<int>(cp))));
    } else {
      out.append(s.substr(i, len));
    }
    after_sep = IsSeparator(cp);
    i += len;
  }
  return out;
}

}  // namespace

const std::string& SummarizeSystemPrompt() {
  static const std::string prompt =
      "You are a TTS summarizer. Rewrite the user's message as a short spoken version suitable for being read "
      "aloud by a text-to-speech engine.\n"
      "\n"
      "Hard rules:\n"
      "- Output plain text only. No markdown, no asterisks, no code blocks, no headings, no bullet points, no "
      "emojis, no special characters beyond normal sentence punctuation.\n"
      "- Under 250 characters.\n"
      "- Keep the information that matters; drop pleasantries and meta-commentary.\n"
      "- Do not add \"the assistant said\" or introduce the summary. Just the summary itself, as if spoken "
      "directly.\n"
      "- If the message already fits the rules, return it unchanged.";
  return prompt;
}

std::vector<std::string> SummarizeArgs(const std::string& claude) {
  // No tools: the message comes from another agent and must not be able to
  // steer this one into reading files or running commands.
  return {claude, "-p", "--model", "haiku", "--tools", "", "--append-system-prompt", SummarizeSystemPrompt()};
}

std::string StripMarkdown(std::string_view s) {
  const Patterns& p = CompiledPatterns();
  std::string out(s);
  // Code is unwrapped first, so the emphasis patterns below still run over its text.
  RE2::GlobalReplace(&out, p.code_block, "\\1");
  RE2::GlobalReplace(&out, p.code_span, "\\1");
  RE2::GlobalReplace(&out, p.bold_italic, "\\2");
  RE2::GlobalReplace(&out, p.bold, "\\2");
  RE2::GlobalReplace(&out, p.italic, "\\2");
  RE2::GlobalReplace(&out, p.strike, "\\1");
  RE2::GlobalReplace(&out, p.image, "\\1");
  RE2::GlobalReplace(&out, p.link, "\\1");
  RE2::GlobalReplace(&out, p.heading, "");
  RE2::GlobalReplace(&out, p.bullet_line, "");
  RE2::GlobalReplace(&out, p.ordered_li, "");
  RE2::GlobalReplace(&out, p.hr, "");
  // Only spaces and tabs are squeezed; three or more newlines then become one blank line.
  RE2::GlobalReplace(&out, p.blanks, " ");
  RE2::GlobalReplace(&out, p.blank_lines, "\n\n");
  return std::string(base::TrimUnicodeSpace(out));
}

std::string BuildSummarizePrompt(std::string_view text, const std::vector<HistoryTurn>& history) {
  if (history.empty()) return std::string(text);
  std::string out = "Earlier messages (for context only \u2014 do NOT summarize these):\n\n";
  for (const auto& turn : history) {
    // An empty role reads "Message"; "assistant" becomes "Assistant".
    out += TitleCase(turn.Role.empty() ? "message" : turn.Role);
    out += ": ";
    out += base::TrimUnicodeSpace(turn.Text);
    out += "\n\n";
  }
  out += "---\n\nMessage to summarize for text-to-speech:\n\n";
  out += text;
  return out;
}

Summary Summarize(const base::Context* ctx, std::string_view text, const std::vector<HistoryTurn>& history) {
  std::string msg(base::TrimUnicodeSpace(text));
  if (msg.empty()) return {};
  // Made even when ctx is given; used only when it is null.
  base::Context own = base::Context::WithTimeout(kDefaultTimeout);
  const base::Context& c = ctx ? *ctx : own;

  std::string claude = base::LookPath("claude");
  // A missing program is not an error: the stripped message is spoken.
  if (claude.empty()) return {StripMarkdown(msg), {}};
  base::SpawnOptions so;
  so.argv = SummarizeArgs(claude);
  so.env = base::EnvironWithout(base::SecretEnvNames());
  so.stdin_mode = base::StdioMode::kPipe;
  so.stdout_mode = base::StdioMode::kPipe;
  so.stderr_mode = base::StdioMode::kPipe;
  std::string prompt = BuildSummarizePrompt(msg, history);
  auto run = base::Run(so, c, prompt);
  if (!run) return {StripMarkdown(msg), run.error().Wrap("claude summarize")};
  if (auto why = base::RunFailure(*run)) return {StripMarkdown(msg), base::Error("claude summarize: " + *why)};
  std::string out(base::TrimUnicodeSpace(run->out));
  // An empty answer also falls back to the stripped message, without an error.
  if (out.empty()) return {StripMarkdown(msg), {}};
  return {StripMarkdown(out), {}};
}

}  // namespace tts
