// What the PowerShell analysis makes of the helper's replies: the node table,
// the element table, parameters, redirections, syntax errors, malformed
// replies and deep trees. The replies are JSON written here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "cmdparse/parser.h"
#include "cmdparse/pwsh.h"
#include "dump.h"

namespace {

using base::Json;

// Nodes in the shape the helper sends (Start/End are not read by the walk).
Json Node(const std::string& type, const std::string& text, Json props = Json::object()) {
  // Node returns an object with Type, Start, End (the length of text) and Text, then copies every
  // key of props over it, so props can also replace those four. For example, Param("Force") gets
  // Text "-Force", End 6 and ParameterName "Force".
  Json n = {{"Type", type}, {"Start", 0}, {"End", text.size()}, {"Text", text}};
  for (auto& [k, v] : props.items()) n[k] = v;
  return n;
}
// A bare-word constant whose Value equals its Text: the plain literal that the element table
// expects to pass with no unsafe reason.
Json Str(const std::string& value) {
  return Node("StringConstantExpressionAst", value, {{"Value", value}, {"StringConstantType", "BareWord"}});
}
Json Param(const std::string& name) { return Node("CommandParameterAst", "-" + name, {{"ParameterName", name}}); }
// Redirections defaults to an empty list, and Text stays empty, because the walk builds the words
// from the elements rather than from the command's own text.
Json Cmd(Json elements, Json redirs = Json::array()) {
  return Node("CommandAst", "", {{"CommandElements", std::move(elements)}, {"Redirections", std::move(redirs)}});
}
Json Pipe(Json elements) { return Node("PipelineAst", "", {{"PipelineElements", std::move(elements)}}); }
// A whole line: a script block whose end block holds the statements.
Json Script(Json statements) {
  // ParamBlock is null and only EndBlock holds statements. Script(Json::array()) therefore makes a
  // tree with nothing to run, which decodes to "{}".
  return Node("ScriptBlockAst", "",
              {{"ParamBlock", nullptr},
               {"EndBlock", Node("NamedBlockAst", "", {{"Statements", std::move(statements)}})}});
}
// Errors is empty and ParseErr is the empty string. A non-empty ParseErr makes ParsePwshJSON fail
// outright, as the Bad rows in ErrorsAndEmptyTrees show.
std::string Reply(Json ast, Json errors = Json::array()) {
  return Json{{"Ast", std::move(ast)}, {"Errors", std::move(errors)}, {"ParseErr", ""}}.dump();
}

struct DecodeRow {
  std::string name;
  std::string reply;
  // The expected result is passed through Canon before it is compared with Dump of the decoded
  // result.
  std::string want;  // Dump() form
};

// ASSERT_TRUE stops the whole loop at the first row that fails to decode, so later rows go
// unchecked until it passes. Every message carries the row name.
void CheckDecodeRows(const std::vector<DecodeRow>& rows) {
  for (const auto& row : rows) {
    auto got = cmdparse::ParsePwshJSON(row.reply);
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().message();
    EXPECT_EQ(Dump(*got), Canon(row.want)) << row.name;
  }
}

// The blocks are written in one key order, but the expected segments come out as Begin, Process,
// End and DynamicParam, then the script block's own Statements. The expected order therefore does
// not depend on how the keys were written.
TEST(PwshDecode, NodeTable) {
  Json blocks = Node("ScriptBlockAst", "",
                     {{"DynamicParamBlock", Node("NamedBlockAst", "", {{"Statements", {Pipe({Cmd({Str("d")})})}}})},
                      {"EndBlock", Node("NamedBlockAst", "", {{"Statements", {Pipe({Cmd({Str("e")})})}}})},
                      {"ProcessBlock", Node("NamedBlockAst", "", {{"Statements", {Pipe({Cmd({Str("p")})})}}})},
                      {"BeginBlock", Node("NamedBlockAst", "", {{"Statements", {Pipe({Cmd({Str("b")})})}}})},
                      {"Statements", {Pipe({Cmd({Str("s")})})}}});
  // A bare expression becomes a segment whose only word is its text, marked "bare expression". An
  // assignment adds a note but no segment. Background true adds a note, and false adds none. An
  // unknown Type gives a note naming it, and a missing Type leaves the name empty.
  std::vector<DecodeRow> rows = {
      {"the four blocks in order, then the block's own statements", Reply(blocks),
       R"({"segs":[{"argv":["b"]},{"argv":["p"]},{"argv":["e"]},{"argv":["d"]},{"argv":["s"]}]})"},
      {"statement blocks and pipelines in order",
       Reply(Script({Node("StatementBlockAst", "", {{"Statements", {Pipe({Cmd({Str("a")}), Cmd({Str("b")})})}}}),
                     Pipe({Cmd({Str("c"), Str("d")})})})),
       R"({"segs":[{"argv":["a"]},{"argv":["b"]},{"argv":["c","d"]}]})"},
      {"a command can stand where a statement does", Reply(Script({Cmd({Str("ls")})})),
       R"({"segs":[{"argv":["ls"]}]})"},
      {"bare expression", Reply(Script({Pipe({Node("CommandExpressionAst", "1 + 2")})})),
       R"({"segs":[{"argv":["1 + 2"],"unsafe":"bare expression"}]})"},
      {"assignment", Reply(Script({Node("AssignmentStatementAst", "$x = 1"), Pipe({Cmd({Str("ls")})})})),
       R"({"segs":[{"argv":["ls"]}],"notes":["assignment statement"]})"},
      {"background pipeline",
       Reply(Script({Node("PipelineAst", "ls &", {{"Background", true}, {"PipelineElements", {Cmd({Str("ls")})}}})})),
       R"({"segs":[{"argv":["ls"]}],"notes":["background &"]})"},
      {"foreground pipeline",
       Reply(Script({Node("PipelineAst", "ls", {{"Background", false}, {"PipelineElements", {Cmd({Str("ls")})}}})})),
       R"({"segs":[{"argv":["ls"]}]})"},
      {"unhandled node", Reply(Script({Node("PipelineChainAst", "a && b")})),
       R"({"notes":["unhandled pwsh node PipelineChainAst"]})"},
      {"node without a type", Reply(Script({Json::object()})), R"({"notes":["unhandled pwsh node "]})"},
  };
  // For each of these ten construct types, only the note "control construct <type>" is expected
  // and no segment. This holds even though each body holds an "rm" command.
  for (const char* type : {"IfStatementAst", "WhileStatementAst", "ForStatementAst", "ForEachStatementAst",
                           "DoWhileStatementAst", "SwitchStatementAst", "TryStatementAst", "TrapStatementAst",
                           "FunctionDefinitionAst", "ConfigurationDefinitionAst"}) {
    // The body is not looked at.
    Json construct = Node(type, "", {{"Statements", {Pipe({Cmd({Str("rm")})})}}});
    rows.push_back({type, Reply(Script({construct})),
                    std::string(R"({"notes":["control construct )") + type + R"("]})"});
  }
  CheckDecodeRows(rows);
}

// Each element is placed as the second word after "x", and the test checks the word produced, the
// unsafe reason and that no notes are added.
TEST(PwshDecode, ElementTable) {
  struct El {
    Json element;
    std::string text;
    std::string reason;
  };
  // Words come from Value for string constants. Expandable strings keep their quoted Text. A
  // variable reads "$" plus VariablePath, so splatted "@args" becomes "$args", but an empty
  // VariablePath falls back to Text. An unknown element gets "unhandled pwsh element <type>", and
  // the number 7 gives an empty word with no reason.
  const std::vector<El> rows = {
      {Str("a b"), "a b", ""},
      {Node("ConstantExpressionAst", "5", {{"Value", "5"}}), "5", ""},
      {Node("TypeExpressionAst", "[int]"), "[int]", ""},
      {Param("Force"), "-Force", ""},
      {Node("ExpandableStringExpressionAst", "\"a $b\"", {{"Value", "a $b"}}), "\"a $b\"",
       "expandable string with interpolation"},
      {Node("VariableExpressionAst", "$env:HOME", {{"VariablePath", "env:HOME"}}), "$env:HOME", "variable expansion"},
      {Node("VariableExpressionAst", "@args", {{"VariablePath", "args"}, {"Splatted", true}}), "$args",
       "variable expansion"},
      {Node("VariableExpressionAst", "${x y}", {{"VariablePath", ""}}), "${x y}", "variable expansion"},
      {Node("SubExpressionAst", "$(pwd)"), "$(pwd)", "sub-expression / paren expression"},
      {Node("ParenExpressionAst", "(pwd)"), "(pwd)", "sub-expression / paren expression"},
      {Node("MemberExpressionAst", "$a.b"), "$a.b", ".NET invocation"},
      {Node("InvokeMemberExpressionAst", "[IO.File]::Delete('x')"), "[IO.File]::Delete('x')", ".NET invocation"},
      {Node("IndexExpressionAst", "$a[0]"), "$a[0]", ".NET invocation"},
      {Node("ArrayLiteralAst", "a,b"), "a,b", "array literal"},
      {Node("ArrayExpressionAst", "@(a)"), "@(a)", "array literal"},
      {Node("HashtableAst", "@{a=1}"), "@{a=1}", "hashtable literal"},
      {Node("ScriptBlockExpressionAst", "{ rm x }"), "{ rm x }", "script block literal"},
      {Node("BinaryExpressionAst", "1+2"), "1+2", "expression"},
      {Node("UnaryExpressionAst", "-not 1"), "-not 1", "expression"},
      {Node("ConvertExpressionAst", "[int]'1'"), "[int]'1'", "type conversion"},
      {Node("UsingExpressionAst", "$using:x"), "$using:x", "using expression"},
      {Node("ErrorExpressionAst", "("), "(", "unhandled pwsh element ErrorExpressionAst"},
      {7, "", ""},  // not a node: an absent element
  };
  for (const auto& row : rows) {
    auto got = cmdparse::ParsePwshJSON(Reply(Script({Cmd({Str("x"), row.element})})));
    ASSERT_TRUE(got.ok()) << row.element.dump();
    // ASSERT_EQ keeps the indexing below from reading past an empty Segments list.
    ASSERT_EQ(got->Segments.size(), 1u) << row.element.dump();
    EXPECT_EQ(got->Segments[0].Argv, (std::vector<std::string>{"x", row.text})) << row.element.dump();
    EXPECT_EQ(got->Segments[0].Unsafe, row.reason) << row.element.dump();
    EXPECT_TRUE(got->Notes.empty());
  }
}

// A parameter's word is its whole Text, such as "-Path:$x", and the argument only adds its reason.
// A null Argument is fine. When several words carry reasons, Unsafe keeps the first one in element
// order.
TEST(PwshDecode, ParametersWithArgumentsAndFirstReason) {
  Json var_arg = Node("CommandParameterAst", "-Path:$x",
                      {{"ParameterName", "Path"}, {"Argument", Node("VariableExpressionAst", "$x", {{"VariablePath", "x"}})}});
  Json str_arg = Node("CommandParameterAst", "-Path:src", {{"ParameterName", "Path"}, {"Argument", Str("src")}});
  Json no_arg = Node("CommandParameterAst", "-Force", {{"ParameterName", "Force"}, {"Argument", nullptr}});
  CheckDecodeRows({
      {"argument with a reason", Reply(Script({Cmd({Str("ls"), var_arg})})),
       R"({"segs":[{"argv":["ls","-Path:$x"],"unsafe":"variable expansion"}]})"},
      {"literal argument", Reply(Script({Cmd({Str("ls"), str_arg, no_arg})})),
       R"({"segs":[{"argv":["ls","-Path:src","-Force"]}]})"},
      {"the first reason wins",
       Reply(Script({Cmd({Str("ls"), Node("SubExpressionAst", "$(a)"), var_arg})})),
       R"j({"segs":[{"argv":["ls","$(a)","-Path:$x"],"unsafe":"sub-expression / paren expression"}]})j"},
  });
}

// Each redirection is dumped as an operator, a target, the target's reason and a flag. In this
// table, the flag is true only for a /dev/null target.
TEST(PwshDecode, Redirections) {
  // File is set only for a non-null node, so nullptr rows make the decoder take the target from
  // Text. For example, "> \"out.txt\"" gives the operator ">" and the target out.txt with its
  // quotes removed.
  auto file_redir = [](const std::string& text, Json file) {
    Json r = Node("FileRedirectionAst", text);
    if (!file.is_null()) r["File"] = std::move(file);
    return r;
  };
  auto line = [](Json redir) { return Reply(Script({Cmd({Str("ls")}, {std::move(redir)})})); };
  // With a File node and no space after the operator, the whole Text ">out.txt" is kept as the
  // operator. A merging redirection keeps its Text as the operator with no target. A null entry
  // yields four empty or false fields.
  CheckDecodeRows({
      {"write to a file", line(file_redir("> out.txt", Str("out.txt"))),
       R"({"segs":[{"argv":["ls"],"redirs":[[">","out.txt","",false]]}]})"},
      {"merging", line(Node("MergingRedirectionAst", "2>&1")),
       R"({"segs":[{"argv":["ls"],"redirs":[["2>&1","","",false]]}]})"},
      {"variable target",
       line(file_redir("> $x", Node("VariableExpressionAst", "$x", {{"VariablePath", "x"}}))),
       R"({"segs":[{"argv":["ls"],"redirs":[[">","$x","variable expansion",false]]}]})"},
      {"written target loses its quotes", line(file_redir("> \"out.txt\"", nullptr)),
       R"({"segs":[{"argv":["ls"],"redirs":[[">","out.txt","",false]]}]})"},
      {"single quotes and spacing", line(file_redir("2>>\t 'log' ", nullptr)),
       R"({"segs":[{"argv":["ls"],"redirs":[["2>>","log","",false]]}]})"},
      {"no space after the operator", line(file_redir(">out.txt", Str("out.txt"))),
       R"({"segs":[{"argv":["ls"],"redirs":[[">out.txt","out.txt","",false]]}]})"},
      {"to /dev/null only reads", line(file_redir("2> /dev/null", Str("/dev/null"))),
       R"({"segs":[{"argv":["ls"],"redirs":[["2>","/dev/null","",true]]}]})"},
      {"absent redirection", line(nullptr), R"({"segs":[{"argv":["ls"],"redirs":[["","","",false]]}]})"},
  });
}

// Only the first error's message becomes a note, and the second error is never reported. With a
// null Ast, the "pwsh empty ast" note follows the error note. An error entry that is not an object
// gives an empty message.
TEST(PwshDecode, ErrorsAndEmptyTrees) {
  Json errors = {{{"Message", "Missing closing ')' in expression."}, {"Start", 4}, {"End", 4}},
                 {{"Message", "second"}, {"Start", 5}, {"End", 5}}};
  CheckDecodeRows({
      {"syntax error with a tree", Reply(Script({Cmd({Str("ls")})}), errors),
       R"({"segs":[{"argv":["ls"]}],"notes":["pwsh syntax error: Missing closing ')' in expression."]})"},
      {"syntax error without a tree", Reply(nullptr, errors),
       R"({"notes":["pwsh syntax error: Missing closing ')' in expression.","pwsh empty ast"]})"},
      {"error entry that does not decode", Reply(Script({}), Json::array({5})),
       R"({"notes":["pwsh syntax error: "]})"},
      {"no tree", R"({"Errors":[],"ParseErr":""})", R"({"notes":["pwsh empty ast"]})"},
      {"null reply", "null", R"({"notes":["pwsh empty ast"]})"},
      {"empty script", Reply(Script(Json::array())), R"({})"},
  });

  struct Bad {
    std::string reply;
    std::string want;
  };
  // These replies must fail to decode. rfind(want, 0) == 0 checks only the prefix, so the JSON
  // library's detail text after "pwsh parse JSON: " is not pinned.
  for (const auto& row : std::vector<Bad>{
           {R"({"ParseErr":"boom","Ast":null})", "pwsh parse: boom"},
           {"not json", "pwsh parse JSON: "},
           {"", "pwsh parse JSON: "},
           {"[1]", "pwsh parse JSON: reply is not an object"},
       }) {
    auto got = cmdparse::ParsePwshJSON(row.reply);
    ASSERT_FALSE(got.ok()) << row.reply;
    EXPECT_EQ(got.error().message().rfind(row.want, 0), 0u) << got.error().message();
  }
}

// Every property of the wrong JSON type is treated as absent rather than as an error. Decoding
// still succeeds, and a CommandAst without a usable CommandElements list still yields one segment
// with an empty argv.
TEST(PwshDecode, WrongTypedPropertiesAreAbsent) {
  CheckDecodeRows({
      {"Statements not a list",
       Reply(Node("ScriptBlockAst", "", {{"EndBlock", Node("NamedBlockAst", "", {{"Statements", "ls"}})}})), R"({})"},
      {"EndBlock not a node", Reply(Node("ScriptBlockAst", "", {{"EndBlock", {1, 2}}})), R"({})"},
      {"CommandElements not a list", Reply(Script({Node("CommandAst", "", {{"CommandElements", {{"a", 1}}}})})),
       R"({"segs":[{"argv":[]}]})"},
      {"Type not text", Reply(Script({Json{{"Type", 5}}})), R"({"notes":["unhandled pwsh node "]})"},
      {"Value not text",
       Reply(Script({Cmd({Str("ls"), Node("ConstantExpressionAst", "5", {{"Value", 5}})})})),
       R"({"segs":[{"argv":["ls",""]}]})"},
      {"VariablePath not text",
       Reply(Script({Cmd({Str("ls"), Node("VariableExpressionAst", "$x", {{"VariablePath", {{"UserPath", "x"}}}})})})),
       R"({"segs":[{"argv":["ls","$x"],"unsafe":"variable expansion"}]})"},
      {"Background not a flag",
       Reply(Script({Node("PipelineAst", "", {{"Background", "yes"}, {"PipelineElements", {Cmd({Str("ls")})}}})})),
       R"({"segs":[{"argv":["ls"]}]})"},
      {"Argument not a node",
       Reply(Script({Cmd({Node("CommandParameterAst", "-Path", {{"ParameterName", "Path"}, {"Argument", "x"}})})})),
       R"({"segs":[{"argv":["-Path"]}]})"},
      {"Ast not a node", R"({"Ast":"ls","Errors":null,"ParseErr":null})", R"({"notes":["pwsh empty ast"]})"},
      {"Errors and ParseErr of the wrong type", R"({"Ast":null,"Errors":{"Message":"x"},"ParseErr":7})",
       R"({"notes":["pwsh empty ast"]})"},
  });
}

// Statement blocks nested n deep around one command.
Json NestedBlocks(int n) {
  // Each pass wraps the previous tree in one more StatementBlockAst, so the command ends up n
  // blocks below the end block's statement list.
  Json inner = Cmd({Str("ls")});
  for (int i = 0; i < n; ++i) inner = Node("StatementBlockAst", "", {{"Statements", {std::move(inner)}}});
  return Script({std::move(inner)});
}

TEST(PwshDecode, DeepTreesAreCutShort) {
  // kMaxNesting is read from the parser itself, so these cases follow any change to that limit.
  const int limit = cmdparse::syntax::kMaxNesting;
  // The script block and the end block's statement list stand above the
  // nested blocks; the command's words are one level below the command.
  auto shallow = cmdparse::ParsePwshJSON(Reply(NestedBlocks(limit - 4)));
  ASSERT_TRUE(shallow.ok());
  // A tree at limit - 4 still decodes fully.
  EXPECT_EQ(Dump(*shallow), Canon(R"({"segs":[{"argv":["ls"]}]})"));

  auto deep = cmdparse::ParsePwshJSON(Reply(NestedBlocks(limit)));
  ASSERT_TRUE(deep.ok());
  // A tree at limit yields only the depth note and no segment. The command is never reached, so
  // nothing walked above it is kept.
  EXPECT_EQ(Dump(*deep), Canon(R"({"notes":["pwsh tree too deep"]})"));

  // A parameter argument nested past the limit is cut short as well.
  Json arg = Str("x");
  // The parameters are nested twice the limit deep. The result must carry an unsafe reason and
  // exactly one depth note, not one note per level.
  for (int i = 0; i < 2 * limit; ++i) {
    arg = Node("CommandParameterAst", "-p", {{"ParameterName", "p"}, {"Argument", std::move(arg)}});
  }
  auto params = cmdparse::ParsePwshJSON(Reply(Script({Cmd({Str("ls"), arg})})));
  ASSERT_TRUE(params.ok());
  EXPECT_TRUE(params->HasUnsafe());
  EXPECT_EQ(params->Notes, std::vector<std::string>{"pwsh tree too deep"});
}

// The reply opens 10000 objects and arrays before the command. ParsePwshJSON must fail with the
// "pwsh parse JSON: " prefix, so the depth is refused while the text is parsed, before any tree
// walk or depth note.
TEST(PwshDecode, TenThousandLevelsAreRefusedWithoutRecursion) {
  // Built as text: the tree is deeper than anything may recurse over.
  std::string body = R"({"Ast":)";
  const int n = 10000;
  // Each level opens an object and its Statements array, and the matching loop below closes them
  // with "]}" in reverse.
  for (int i = 0; i < n; ++i) body += R"({"Type":"StatementBlockAst","Statements":[)";
  body += R"({"Type":"CommandAst","CommandElements":[]})";
  for (int i = 0; i < n; ++i) body += "]}";
  body += "}";
  auto got = cmdparse::ParsePwshJSON(body);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("pwsh parse JSON: ", 0), 0u) << got.error().message();
}

}  // namespace
