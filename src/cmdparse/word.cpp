/*
 * Turns a parsed bash word into the text bash would pass and records the first reason that text is
 * not a known literal. FlattenWord walks the parts once, building the text alongside a `shape`
 * string in which each quoted or expanded part becomes one mask byte. The brace check then sees
 * only unquoted characters. HeredocBodyReason scans raw here-document text for the expansions that
 * an unquoted delimiter leaves active.
 */
#include "cmdparse/word.h"

namespace cmdparse {

using syntax::PartKind;
using syntax::Word;
using syntax::WordPart;

namespace {

// Bash expands "{a,b}" and "{1..3}" in unquoted text. Quoted and expanded
// characters are masked out of `shape`, so only unquoted braces count.
bool HasBraceExpansion(const std::string& shape) {
  // Each '{' is paired with the first '}' after it: "a{b,c}" has inner "b,c" and counts, while
  // "{x}" does not. A '{' with no '}' after it ends the search, since no later '{' can find one
  // either.
  for (size_t open = shape.find('{'); open != std::string::npos; open = shape.find('{', open + 1)) {
    size_t close = shape.find('}', open + 1);
    if (close == std::string::npos) return false;
    std::string_view inner(shape.data() + open + 1, close - open - 1);
    if (inner.find(',') != std::string_view::npos || inner.find("..") != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

FlatWord FlattenWord(const Word& w) {
  FlatWord f;
  // give keeps only the first reason but clears exact on every call.
  auto give = [&f](const std::string& reason) {
    if (f.reason.empty()) f.reason = reason;
    f.exact = false;
  };
  std::string shape;
  // Each masked part adds one byte, so a quoted "," or ".." between unquoted braces never counts,
  // as in {'a,b'}.
  const char kMasked = '\x01';
  for (const auto& part : w.parts) {
    switch (part.kind) {
      case PartKind::Lit:
        f.text += part.value;
        shape += part.value;
        // Glob characters clear exact without giving a reason: the text is still literal, but bash
        // may replace it with matching file names.
        if (part.value.find_first_of("*?[") != std::string::npos) f.exact = false;
        break;
      case PartKind::Escaped:
      case PartKind::SglQuoted:
        f.text += part.value;
        shape += kMasked;
        break;
      case PartKind::AnsiQuoted:
        f.text += part.value;
        shape += kMasked;
        if (!part.bad.empty()) give(part.bad);
        break;
      case PartKind::DblQuoted:
        shape += kMasked;
        for (const auto& in : part.parts) {
          switch (in.kind) {
            case PartKind::Lit: f.text += in.value; break;
            case PartKind::ParamExp:
              f.text += "${" + in.value + "}";
              give("param expansion in double-quoted string");
              break;
            case PartKind::CmdSubst: give("command substitution in double-quoted string"); break;
            case PartKind::ArithmExp: give("arithmetic expansion in double-quoted string"); break;
            default: give("unhandled double-quoted part");
          }
        }
        break;
      case PartKind::ParamExp:
        // The parameter stays visible in the text; for example, $HOME/x gives "${HOME}/x".
        // Command, process and arithmetic substitutions add no text at all.
        f.text += "${" + part.value + "}";
        shape += kMasked;
        give("param expansion");
        break;
      case PartKind::CmdSubst:
        shape += kMasked;
        give("command substitution");
        break;
      case PartKind::ProcSubst:
        shape += kMasked;
        give("process substitution");
        break;
      case PartKind::ArithmExp:
        shape += kMasked;
        give("arithmetic expansion");
        break;
      case PartKind::ExtGlob:
        shape += kMasked;
        give("extended glob");
        break;
    }
  }
  // A leading "~" or "~/" stays as written (it stands for the home folder);
  // every other tilde prefix ("~user", "~+", "~-", "~" before quotes) and a
  // tilde after "=" or ":" are expansions whose value is not known here.
  if (!w.parts.empty() && w.parts[0].kind == PartKind::Lit && !w.parts[0].value.empty() &&
      w.parts[0].value[0] == '~') {
    const std::string& v = w.parts[0].value;
    // For example, "~" alone or "~/src" is kept as text and only marked inexact, while "~bob" or
    // "~" followed by a quoted part gets a reason.
    bool plain = (v == "~" && w.parts.size() == 1) || v.rfind("~/", 0) == 0;
    if (plain) {
      f.exact = false;
    } else {
      give("tilde expansion");
    }
  }
  for (const auto& part : w.parts) {
    if (part.kind != PartKind::Lit) continue;
    // The scan starts at index 1, so only a tilde right after '=' or ':' inside the same literal
    // part counts, as in "PATH=a:~/bin".
    for (size_t i = 1; i < part.value.size(); ++i) {
      if (part.value[i] == '~' && (part.value[i - 1] == '=' || part.value[i - 1] == ':')) give("tilde expansion");
    }
  }
  if (HasBraceExpansion(shape)) give("brace expansion");
  return f;
}

std::string HeredocBodyReason(const std::string& body) {
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // A backslash skips the next character, so \$x and \` stay literal.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '`') return "command substitution in here-document";
    // A '$' at the end of the body, or one followed by a space, tab or newline, stays literal.
    if (c != '$' || i + 1 >= body.size()) continue;
    char d = body[i + 1];
    if (d == ' ' || d == '\t' || d == '\n') continue;
    // "$((" and "$[" are tested before a lone "$(", so "$((1+2))" counts as arithmetic rather than
    // command substitution. Any other character after '$', such as "$x" or "${", counts as a
    // parameter.
    if (d == '[' || (d == '(' && i + 2 < body.size() && body[i + 2] == '('))
      return "arithmetic expansion in here-document";
    if (d == '(') return "command substitution in here-document";
    return "param expansion in here-document";
  }
  return {};
}

}  // namespace cmdparse
