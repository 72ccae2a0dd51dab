/*
 * Turns a JSON dump of a PowerShell syntax tree into a ParsedCommand of segments and notes.
 * ParsePwshJSON checks the reply's shape, returns a parse failure as an error, notes reported
 * syntax errors and hands the "Ast" node to a PwshWalker. The walker goes down through script
 * blocks, named blocks and pipelines, and makes each command a Segment by flattening its elements.
 * Nodes it does not take apart become notes. JSON reads tolerate missing or wrong-typed fields,
 * and depth is capped at the bash parser's kMaxNesting.
 */
#include "cmdparse/pwsh.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cmdparse/parser.h"

namespace cmdparse {
namespace {

using base::Json;

// Lenient property reads: a missing, null or wrong-typed property is absent.
const Json* NodeProp(const Json* node, std::string_view key) {
  if (!node || !node->is_object()) return nullptr;
  auto it = node->find(key);
  if (it == node->end() || !it->is_object()) return nullptr;
  return &*it;
}

// A list of nodes; an entry that is not an object is an absent node.
std::vector<const Json*> ListProp(const Json* node, std::string_view key) {
  std::vector<const Json*> out;
  if (!node || !node->is_object()) return out;
  auto it = node->find(key);
  if (it == node->end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const auto& e : *it) out.push_back(e.is_object() ? &e : nullptr);
  return out;
}

// A missing or non-string property reads as "", the same as an empty string.
std::string TextProp(const Json* node, std::string_view key) {
  if (!node || !node->is_object()) return {};
  auto it = node->find(key);
  if (it == node->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool TrueProp(const Json* node, std::string_view key) {
  if (!node || !node->is_object()) return false;
  auto it = node->find(key);
  return it != node->end() && it->is_boolean() && it->get<bool>();
}

// Text for argv plus the reason it cannot be taken literally; the reason is empty when it can.
struct Flat {
  std::string text;
  std::string reason;
};

// Element types whose text is read as it stands, with the reason it cannot
// be taken literally.
const std::vector<std::pair<std::string_view, std::string_view>>& TextElements() {
  // Flatten searches this table in order by exact type name; several types share one reason.
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"ExpandableStringExpressionAst", "expandable string with interpolation"},
      {"SubExpressionAst", "sub-expression / paren expression"},
      {"ParenExpressionAst", "sub-expression / paren expression"},
      {"MemberExpressionAst", ".NET invocation"},
      {"InvokeMemberExpressionAst", ".NET invocation"},
      {"IndexExpressionAst", ".NET invocation"},
      {"ArrayLiteralAst", "array literal"},
      {"ArrayExpressionAst", "array literal"},
      {"HashtableAst", "hashtable literal"},
      {"ScriptBlockExpressionAst", "script block literal"},
      {"BinaryExpressionAst", "expression"},
      {"UnaryExpressionAst", "expression"},
      {"ConvertExpressionAst", "type conversion"},
      {"UsingExpressionAst", "using expression"},
  };
  return table;
}

bool IsControlConstruct(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "IfStatementAst",      "WhileStatementAst",  "ForStatementAst",       "ForEachStatementAst",
      "DoWhileStatementAst", "SwitchStatementAst", "TryStatementAst",       "TrapStatementAst",
      "FunctionDefinitionAst", "ConfigurationDefinitionAst",
  };
  for (auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

// Strips every leading and trailing character of `chars`.
std::string Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // A string made only of `chars` trims to "".
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// Appends to the ParsedCommand it was given. The too-deep note is written at most once per walker.
class PwshWalker {
 public:
  explicit PwshWalker(ParsedCommand& out) : out_(out) {}

  void WalkAst(const Json* node, int depth) {
    if (!node || !Enter(depth)) return;
    const std::string type = TextProp(node, "Type");
    // The named blocks are walked first, then any Statements held directly on the script block.
    if (type == "ScriptBlockAst") {
      for (const char* block : {"BeginBlock", "ProcessBlock", "EndBlock", "DynamicParamBlock"}) {
        WalkStatements(NodeProp(node, block), depth + 1);
      }
      WalkStatements(node, depth);
    } else if (type == "NamedBlockAst" || type == "StatementBlockAst") {
      WalkStatements(node, depth);
    } else if (type == "PipelineAst") {
      // A trailing "&" runs the pipeline as a background job.
      if (TrueProp(node, "Background")) Note("background &");
      for (const Json* e : ListProp(node, "PipelineElements")) WalkAst(e, depth + 1);
    } else if (type == "CommandAst") {
      out_.Segments.push_back(CommandToSegment(node, depth));
    } else if (type == "CommandExpressionAst") {
      Segment seg;
      seg.Argv.push_back(TextProp(node, "Text"));
      seg.Unsafe = "bare expression";
      out_.Segments.push_back(std::move(seg));
    } else if (type == "AssignmentStatementAst") {
      Note("assignment statement");
    } else if (IsControlConstruct(type)) {
      Note("control construct " + type);
    } else {
      Note("unhandled pwsh node " + type);
    }
  }

 private:
  // False (after one note) once the tree is deeper than the bash parser
  // allows; the rest of that branch is not looked at.
  bool Enter(int depth) {
    // Depth counts from 1 at the root.
    if (depth <= syntax::kMaxNesting) return true;
    if (!too_deep_) Note("pwsh tree too deep");
    too_deep_ = true;
    return false;
  }

  void Note(std::string msg) { out_.Notes.push_back(std::move(msg)); }

  void WalkStatements(const Json* block, int depth) {
    for (const Json* s : ListProp(block, "Statements")) WalkAst(s, depth + 1);
  }

  Segment CommandToSegment(const Json* cmd, int depth) {
    Segment seg;
    // Each element's text goes into Argv, and Unsafe keeps the first non-empty reason.
    auto take = [&seg](Flat f) {
      if (seg.Unsafe.empty()) seg.Unsafe = f.reason;
      seg.Argv.push_back(std::move(f.text));
    };
    for (const Json* e : ListProp(cmd, "CommandElements")) take(Flatten(e, depth + 1));
    for (const Json* r : ListProp(cmd, "Redirections")) seg.Redirs.push_back(FlattenRedir(r, depth + 1));
    return seg;
  }

  Flat Flatten(const Json* e, int depth) {
    // A null element gives empty text with no reason.
    if (!e) return {};
    if (!Enter(depth)) return {TextProp(e, "Text"), "pwsh tree too deep"};
    const std::string type = TextProp(e, "Type");
    // Constants use their Value field rather than their source Text.
    if (type == "StringConstantExpressionAst" || type == "ConstantExpressionAst") return {TextProp(e, "Value"), ""};
    if (type == "TypeExpressionAst") return {TextProp(e, "Text"), ""};
    if (type == "CommandParameterAst") {
      // "-name", or "-name:argument" with the argument's own reason.
      std::string text = "-" + TextProp(e, "ParameterName");
      const Json* arg = NodeProp(e, "Argument");
      if (!arg) return {std::move(text), ""};
      Flat a = Flatten(arg, depth + 1);
      return {text + ":" + a.text, std::move(a.reason)};
    }
    if (type == "VariableExpressionAst") {
      std::string path = TextProp(e, "VariablePath");
      return {path.empty() ? TextProp(e, "Text") : "$" + path, "variable expansion"};
    }
    for (const auto& [t, reason] : TextElements()) {
      if (type == t) return {TextProp(e, "Text"), std::string(reason)};
    }
    // An unknown element keeps its source text and names its type as the reason.
    return {TextProp(e, "Text"), "unhandled pwsh element " + type};
  }

  // "> out.txt" gives Op ">" and the written target "out.txt"; the File
  // element, when it has text, gives the target and its reason.
  Redir FlattenRedir(const Json* r, int depth) {
    Redir out;
    if (!r) return out;
    const std::string text = TextProp(r, "Text");
    std::string written;
    // "2> 'log.txt'" splits at the first blank into Op "2>" and written "'log.txt'", which becomes
    // the target log.txt when File has no text. A text with no blank, or one starting with a
    // blank, is all Op.
    size_t split = text.find_first_of(" \t");
    if (split != std::string::npos && split > 0) {
      out.Op = text.substr(0, split);
      written = Trim(std::string_view(text).substr(split + 1), " \t\r\n\v\f");
    } else {
      out.Op = text;
    }
    Flat file = Flatten(NodeProp(r, "File"), depth + 1);
    if (!file.text.empty()) {
      out.Target = std::move(file.text);
    } else {
      out.Target = Trim(written, "\"'");
    }
    // TargetUnsafe always comes from File, so it is empty when File is absent.
    out.TargetUnsafe = std::move(file.reason);
    out.ReadOnly = IsReadOnlyRedir(out.Op, out.Target);
    return out;
  }

  ParsedCommand& out_;
  bool too_deep_ = false;
};

}  // namespace

base::Result<ParsedCommand> ParsePwshJSON(std::string_view body) {
  // Any exception thrown while reading the JSON becomes an error result.
  try {
    auto doc = base::ParseJSON(body);
    if (!doc) return doc.error().Wrap("pwsh parse JSON");
    const Json& root = *doc;
    // A null root is accepted and ends in the empty-ast note below.
    if (!root.is_object() && !root.is_null()) return base::Error("pwsh parse JSON: reply is not an object");
    // A non-empty ParseErr is an error, not a note.
    if (std::string perr = TextProp(&root, "ParseErr"); !perr.empty()) return base::Errorf("pwsh parse: {}", perr);

    ParsedCommand out;
    if (root.is_object()) {
      auto errs = root.find("Errors");
      // Any reported error counts, even one whose fields do not decode.
      if (errs != root.end() && errs->is_array() && !errs->empty()) {
        // Only the first error's Message is quoted; an entry without one still gives the note.
        out.Notes.push_back("pwsh syntax error: " + TextProp(&errs->front(), "Message"));
      }
    }
    const Json* ast = NodeProp(&root, "Ast");
    if (!ast) {
      out.Notes.push_back("pwsh empty ast");
      return out;
    }
    // The root counts as one level of nesting.
    PwshWalker(out).WalkAst(ast, 1);
    return out;
  } catch (const std::exception& e) {
    return base::Errorf("pwsh parse: {}", e.what());
  } catch (...) {
    return base::Error("pwsh parse: unknown failure");
  }
}

}  // namespace cmdparse
