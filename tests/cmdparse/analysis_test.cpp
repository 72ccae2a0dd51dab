// What the analysis makes of whole command lines: segments, redirections,
// unsafe reasons and notes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdparse/bash.h"
#include "cmdparse/dispatch.h"
#include "dump.h"

namespace {

// One case: a command line and the Dump form its analysis must produce.
struct Row {
  const char* line;
  const char* want;  // Dump() form
};

// Each line must parse; the Dump of the result is compared with Canon of the expected text, and
// the line is named in any failure.
void CheckRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    auto got = cmdparse::ParseBash(row.line);
    ASSERT_TRUE(got.ok()) << row.line << ": " << got.error().message();
    EXPECT_EQ(Dump(*got), Canon(row.want)) << "line: " << row.line;
  }
}

// In the Dump form each segment lists assigns, argv, redirs and an unsafe reason. Each redirection
// is an operator, a target, a reason and a flag, and notes record constructs that are not turned
// into segments. An empty, blank or comment-only line gives {}.
TEST(Analysis, DocumentedExamples) {
  // Expansions show as ${name} whatever their operator, and substitutions leave an empty word.
  // A+=1 shows as A=1 and an array value as empty. Control constructs, declarations and functions
  // give only notes, [[ ]] gives an unhandled-cmd note, and [ is a plain command. bash -c with a
  // literal script that parses unfolds into its commands, but a quoted $CMD, python -c, a script
  // file or a script that fails to parse, such as if, stays as typed.
  CheckRows({
      {"", R"j({})j"},
      {"   ", R"j({})j"},
      {"# only a comment", R"j({})j"},
      {"git status && git diff | head -5",
       R"j({"segs":[{"argv":["git","status"]},{"argv":["git","diff"]},{"argv":["head","-5"]}]})j"},
      {"FOO=1 make test", R"j({"segs":[{"assigns":["FOO=1"],"argv":["make","test"]}]})j"},
      {"A+=1 make", R"j({"segs":[{"assigns":["A=1"],"argv":["make"]}]})j"},
      {"FOO=1", R"j({"segs":[{"assigns":["FOO=1"],"argv":[],"unsafe":"bare env assignment"}]})j"},
      {"a=(x y) ls", R"j({"segs":[{"assigns":["a="],"argv":["ls"]}]})j"},
      {"echo $HOME", R"j({"segs":[{"argv":["echo","${HOME}"],"unsafe":"param expansion"}]})j"},
      {"echo ${HOME:-x} $1 $@ ${#x}",
       R"j({"segs":[{"argv":["echo","${HOME}","${1}","${@}","${x}"],"unsafe":"param expansion"}]})j"},
      {R"j(echo "hi $USER")j",
       R"j({"segs":[{"argv":["echo","hi ${USER}"],"unsafe":"param expansion in double-quoted string"}]})j"},
      {"ls $(pwd) $((1+2))", R"j({"segs":[{"argv":["ls","",""],"unsafe":"command substitution"}]})j"},
      {"ls `pwd`", R"j({"segs":[{"argv":["ls",""],"unsafe":"command substitution"}]})j"},
      {R"j(echo "a $(pwd)")j",
       R"j({"segs":[{"argv":["echo","a "],"unsafe":"command substitution in double-quoted string"}]})j"},
      {R"j(echo "$((1+2))")j",
       R"j({"segs":[{"argv":["echo",""],"unsafe":"arithmetic expansion in double-quoted string"}]})j"},
      {"cat <(ls)", R"j({"segs":[{"argv":["cat",""],"unsafe":"process substitution"}]})j"},
      {"echo $((1+2))", R"j({"segs":[{"argv":["echo",""],"unsafe":"arithmetic expansion"}]})j"},
      {"grep x < in.txt 2>/dev/null > out.txt",
       R"j({"segs":[{"argv":["grep","x"],"redirs":[["<","in.txt","",true],["2>","/dev/null","",true],[">","out.txt","",false]]}]})j"},
      {"make 2>&1", R"j({"segs":[{"argv":["make"],"redirs":[["2>&","1","",false]]}]})j"},
      {"cat 0< f 3< g <& 0 <> f",
       R"j({"segs":[{"argv":["cat"],"redirs":[["0<","f","",false],["3<","g","",false],["<&","0","",false],["<>","f","",false]]}]})j"},
      {"cat <<EOF\nhello\nEOF", R"j({"segs":[{"argv":["cat"],"redirs":[["<<","EOF","",true]]}]})j"},
      {"cat <<-'EOF'\n\thello $x\n\tEOF", R"j({"segs":[{"argv":["cat"],"redirs":[["<<-","EOF","",true]]}]})j"},
      {"cat <<< hi", R"j({"segs":[{"argv":["cat"],"redirs":[["<<<","hi","",true]]}]})j"},
      {"ls >> log >| f &> g &>> h",
       R"j({"segs":[{"argv":["ls"],"redirs":[[">>","log","",false],[">|","f","",false],["&>","g","",false],["&>>","h","",false]]}]})j"},
      {"ls &> /dev/null", R"j({"segs":[{"argv":["ls"],"redirs":[["&>","/dev/null","",true]]}]})j"},
      {"sleep 5 &", R"j({"segs":[{"argv":["sleep","5"]}],"notes":["background &"]})j"},
      {"! grep -q x f", R"j({"segs":[{"argv":["grep","-q","x","f"]}],"notes":["negated !"]})j"},
      {"(cd src && make)", R"j({"segs":[{"argv":["cd","src"]},{"argv":["make"]}],"notes":["subshell"]})j"},
      {"{ ls; pwd; }", R"j({"segs":[{"argv":["ls"]},{"argv":["pwd"]}]})j"},
      {"if true; then rm -rf x; fi", R"j({"notes":["control construct *syntax.IfClause"]})j"},
      {"export A=1", R"j({"notes":["decl clause export"]})j"},
      {"local a; declare -a b=(1 2); readonly c; typeset d; nameref e",
       R"j({"notes":["decl clause local","decl clause declare","decl clause readonly","decl clause typeset","decl clause nameref"]})j"},
      {"while true; do ls; done; until false; do ls; done",
       R"j({"notes":["control construct *syntax.WhileClause","control construct *syntax.WhileClause"]})j"},
      {"for f in a b; do ls; done; select x in a; do ls; done; for ((i=0;i<3;i++)); do ls; done",
       R"j({"notes":["control construct *syntax.ForClause","control construct *syntax.ForClause","control construct *syntax.ForClause"]})j"},
      {"case $x in a|b) ls;; (c) pwd;& *) ;; esac", R"j({"notes":["control construct *syntax.CaseClause"]})j"},
      {"((x++)); let x=1; time ls; coproc ls",
       R"j({"notes":["control construct *syntax.ArithmCmd","control construct *syntax.LetClause","control construct *syntax.TimeClause","control construct *syntax.CoprocClause"]})j"},
      {"[[ -f x && $y =~ ^(a|b)$ ]]", R"j({"notes":["unhandled cmd *syntax.TestClause"]})j"},
      {"[ -f x ]", R"j({"segs":[{"argv":["[","-f","x","]"]}]})j"},
      {"f() { ls; }; function g { ls; }", R"j({"notes":["function declaration","function declaration"]})j"},
      {"bash -c 'git status'", R"j({"segs":[{"argv":["git","status"]}]})j"},
      {R"j(/bin/sh -lc "ls; pwd")j", R"j({"segs":[{"argv":["ls"]},{"argv":["pwd"]}]})j"},
      {"bash -x -c ls", R"j({"segs":[{"argv":["ls"]}]})j"},
      {"bash -c 'ls &'", R"j({"segs":[{"argv":["ls"]}],"notes":["background &"]})j"},
      {"bash -c \"bash -c 'git log'\"", R"j({"segs":[{"argv":["git","log"]}]})j"},
      {R"j(bash -c "$CMD")j",
       R"j({"segs":[{"argv":["bash","-c","${CMD}"],"unsafe":"param expansion in double-quoted string"}]})j"},
      {"python -c 'print(1)'", R"j({"segs":[{"argv":["python","-c","print(1)"]}]})j"},
      {"bash script.sh", R"j({"segs":[{"argv":["bash","script.sh"]}]})j"},
      {"bash -c 'if'", R"j({"segs":[{"argv":["bash","-c","if"]}]})j"},
      {"ls *.txt", R"j({"segs":[{"argv":["ls","*.txt"]}]})j"},
      {"echo 'a b' \"a b\"", R"j({"segs":[{"argv":["echo","a b","a b"]}]})j"},
      {"ls ~ ~/src", R"j({"segs":[{"argv":["ls","~","~/src"]}]})j"},
  });
}

// Every quoting form reduces to the value bash passes to the program.
TEST(Analysis, QuotingForms) {
  // The results are the bytes bash would pass. $'...' decodes \t, \n, \x41, octal \101 and \e, and
  // keeps an unknown escape such as \q with its backslash. $"..." reads as plain quotes, a lone $
  // or trailing backslash stays literal, and backslash-newline vanishes both unquoted and inside
  // double quotes.
  CheckRows({
      {R"j(echo a\ b \$x \\ 'it''s' "q\"q" "a\b" "\$\`\\")j",
       R"j({"segs":[{"argv":["echo","a b","$x","\\","its","q\"q","a\\b","$`\\"]}]})j"},
      {R"j(echo $'a\tb\n' $'\x41\101\e' $'\'' $'\q')j",
       R"j({"segs":[{"argv":["echo","a\tb\n","AA\u001b","'","\\q"]}]})j"},
      {R"j(echo $"x y" "$" a$ $%)j", R"j({"segs":[{"argv":["echo","x y","$","a$","$%"]}]})j"},
      {"echo a\\\nb", R"j({"segs":[{"argv":["echo","ab"]}]})j"},
      {"echo a#b #c", R"j({"segs":[{"argv":["echo","a#b"]}]})j"},
      {"echo {} {a} x{y", R"j({"segs":[{"argv":["echo","{}","{a}","x{y"]}]})j"},
      {"echo a\\", R"j({"segs":[{"argv":["echo","a\\"]}]})j"},
      {"echo \"a\\\nb\"", R"j({"segs":[{"argv":["echo","ab"]}]})j"},
  });
}

// Where a word's value depends on expansion the analysis cannot follow, it
// says so; the shell's line joining cannot hide an expansion.
TEST(Analysis, HiddenExpansions) {
  CheckRows({
      {"echo {a,b}", R"j({"segs":[{"argv":["echo","{a,b}"],"unsafe":"brace expansion"}]})j"},
      {"echo x{1..3}", R"j({"segs":[{"argv":["echo","x{1..3}"],"unsafe":"brace expansion"}]})j"},
      {"echo '{a,b}'", R"j({"segs":[{"argv":["echo","{a,b}"]}]})j"},
      {"echo ~root", R"j({"segs":[{"argv":["echo","~root"],"unsafe":"tilde expansion"}]})j"},
      {"echo ~+", R"j({"segs":[{"argv":["echo","~+"],"unsafe":"tilde expansion"}]})j"},
      {"echo a=~", R"j({"segs":[{"argv":["echo","a=~"],"unsafe":"tilde expansion"}]})j"},
      {"echo $\\\nHOME", R"j({"segs":[{"argv":["echo","${HOME}"],"unsafe":"param expansion"}]})j"},
      {"echo $\\\n(ls)", R"j({"segs":[{"argv":["echo",""],"unsafe":"command substitution"}]})j"},
      {"echo @(a)", R"j({"segs":[{"argv":["echo",""],"unsafe":"extended glob"}]})j"},
      {"echo $[1+2]", R"j({"segs":[{"argv":["echo",""],"unsafe":"arithmetic expansion"}]})j"},
      {R"j(echo $'\u00e9')j", R"j({"segs":[{"argv":["echo","\\u00e9"],"unsafe":"unhandled escape in $'...'"}]})j"},
      {R"j(echo $'a\0b')j", R"j({"segs":[{"argv":["echo","a"],"unsafe":"NUL byte in $'...'"}]})j"},
      {"a[$(id)]=1 ls", R"j({"segs":[{"assigns":["a=1"],"argv":["ls"],"unsafe":"arithmetic expansion"}]})j"},
      {"A=$(rm -rf ~) ls", R"j({"segs":[{"assigns":["A="],"argv":["ls"],"unsafe":"command substitution"}]})j"},
      {"A=$HOME", R"j({"segs":[{"assigns":["A=${HOME}"],"argv":[],"unsafe":"bare env assignment"}]})j"},
      {"ls {fd}>/dev/null",
       R"j({"segs":[{"argv":["ls"],"redirs":[["{fd}>","/dev/null","named file descriptor",true]]}]})j"},
      {"cat < $f", R"j({"segs":[{"argv":["cat"],"redirs":[["<","${f}","param expansion",true]]}]})j"},
  });
}

// Constructs the walk would otherwise not judge: here-document bodies,
// redirections without a command and redirections of a group.
TEST(Analysis, UnjudgedConstructsAreJudged) {
  CheckRows({
      {"cat <<EOF\n$(rm -rf ~)\nEOF",
       R"j({"segs":[{"argv":["cat"],"redirs":[["<<","EOF","command substitution in here-document",true]]}]})j"},
      {"cat <<EOF\n`id`\nEOF",
       R"j({"segs":[{"argv":["cat"],"redirs":[["<<","EOF","command substitution in here-document",true]]}]})j"},
      {"cat <<EOF\n$HOME\nEOF",
       R"j({"segs":[{"argv":["cat"],"redirs":[["<<","EOF","param expansion in here-document",true]]}]})j"},
      {"cat <<EOF\n$((1+1))\nEOF",
       R"j({"segs":[{"argv":["cat"],"redirs":[["<<","EOF","arithmetic expansion in here-document",true]]}]})j"},
      {"cat <<EOF\ncost \\$5 and $ alone\nEOF", R"j({"segs":[{"argv":["cat"],"redirs":[["<<","EOF","",true]]}]})j"},
      {"cat <<'EOF'\n$(rm -rf ~)\nEOF", R"j({"segs":[{"argv":["cat"],"redirs":[["<<","EOF","",true]]}]})j"},
      {"cat <<\\EOF\n$(x)\nEOF", R"j({"segs":[{"argv":["cat"],"redirs":[["<<","EOF","",true]]}]})j"},
      // Lines joined by a backslash are one line when looking for the delimiter.
      {"cat <<EOF\nx\\\nEOF\nrm -rf ~\nEOF\nls", R"j({"segs":[{"argv":["cat"],"redirs":[["<<","EOF","",true]]},{"argv":["ls"]}]})j"},
      {"cat <<A <<B\na\nA\nb\nB\nls", R"j({"segs":[{"argv":["cat"],"redirs":[["<<","A","",true],["<<","B","",true]]},{"argv":["ls"]}]})j"},
      {"ls; > ~/.bashrc", R"j({"segs":[{"argv":["ls"]}],"notes":["redirection without command"]})j"},
      {"< in.txt", R"j({"notes":["redirection without command"]})j"},
      {"{ ls; } > ~/.bashrc", R"j({"segs":[{"argv":["ls"],"redirs":[[">","~/.bashrc","",false]]}]})j"},
      {"{ ls 2>/dev/null; { pwd; }; } < in > out",
       R"j({"segs":[{"argv":["ls"],"redirs":[["2>","/dev/null","",true],["<","in","",true],[">","out","",false]]},{"argv":["pwd"],"redirs":[["<","in","",true],[">","out","",false]]}]})j"},
      {"(ls) > f", R"j({"segs":[{"argv":["ls"],"redirs":[[">","f","",false]]}],"notes":["subshell"]})j"},
  });
}

// Shell wrappers unfold only when what runs inside is certain.
TEST(Analysis, WrapperUnfolding) {
  // Unfolding happens for bash, zsh, dash and sh, given bare or as /usr/bin/bash, with flags such
  // as -e, -u, --norc or -cl before the script. The sleep row's words join into one script of
  // three commands, and the $HOME inside is judged there. A wrapper stays whole when its script
  // has a substitution, a path comes before -c, the name's path or case differs, an assignment or
  // redirection applies to it, extra arguments follow, -i, --rcfile or --command appear, or the
  // script word is a glob or tilde.
  CheckRows({
      {"bash -c ls", R"j({"segs":[{"argv":["ls"]}]})j"},
      {"/usr/bin/bash -c ls", R"j({"segs":[{"argv":["ls"]}]})j"},
      {"zsh -c ls; dash -c ls; sh -cl ls", R"j({"segs":[{"argv":["ls"]},{"argv":["ls"]},{"argv":["ls"]}]})j"},
      {"bash -e -u --norc -c 'ls'", R"j({"segs":[{"argv":["ls"]}]})j"},
      {"bash -c $'git status\\nls'", R"j({"segs":[{"argv":["git","status"]},{"argv":["ls"]}]})j"},
      {R"j(bash -c 'sleep 1'"; rm -rf \$HOME; "'sleep')j",
       R"j({"segs":[{"argv":["sleep","1"]},{"argv":["rm","-rf","${HOME}"],"unsafe":"param expansion"},{"argv":["sleep"]}]})j"},
      {"bash -c \"echo `rm -rf ~`\"",
       R"j({"segs":[{"argv":["bash","-c","echo "],"unsafe":"command substitution in double-quoted string"}]})j"},
      {"bash ./x.sh -c ls", R"j({"segs":[{"argv":["bash","./x.sh","-c","ls"]}]})j"},
      {"/tmp/x/bash -c ls", R"j({"segs":[{"argv":["/tmp/x/bash","-c","ls"]}]})j"},
      {"Bash -c ls", R"j({"segs":[{"argv":["Bash","-c","ls"]}]})j"},
      {"BASH_ENV=x bash -c ls", R"j({"segs":[{"assigns":["BASH_ENV=x"],"argv":["bash","-c","ls"]}]})j"},
      {"bash -c ls > f", R"j({"segs":[{"argv":["bash","-c","ls"],"redirs":[[">","f","",false]]}]})j"},
      {"{ bash -c ls; } < f", R"j({"segs":[{"argv":["bash","-c","ls"],"redirs":[["<","f","",true]]}]})j"},
      {"bash -c 'sleep 1' extra", R"j({"segs":[{"argv":["bash","-c","sleep 1","extra"]}]})j"},
      {"bash -i -c ls", R"j({"segs":[{"argv":["bash","-i","-c","ls"]}]})j"},
      {"bash --rcfile x -c ls", R"j({"segs":[{"argv":["bash","--rcfile","x","-c","ls"]}]})j"},
      {"bash --command ls", R"j({"segs":[{"argv":["bash","--command","ls"]}]})j"},
      {"bash -c *", R"j({"segs":[{"argv":["bash","-c","*"]}]})j"},
      {"bash -c ~", R"j({"segs":[{"argv":["bash","-c","~"]}]})j"},
      {"bash -c 'ls \"$1\"' x", R"j({"segs":[{"argv":["bash","-c","ls \"$1\"","x"]}]})j"},
  });
}

// Every unfinished or misplaced construct must fail with a message that starts with "bash parse:
// ".
TEST(Analysis, ParseErrors) {
  const char* bad[] = {
      "ls (", "echo 'x", "echo \"x", "echo $'x", "echo $(ls", "echo `ls", "echo ${x", "echo $((1+",
      "cat <<EOF", "cat <<EOF\nbody", ")", "ls )", "fi", "then", "done", "}", "ls; }", "{ ls; ",
      "if true; then ls", "if true; fi", "while true; do ls", "case x in a) ls", "for x in a; ls; done",
      "]] x", "ls; ]]", "ls |", "ls &&", "ls ||", "| ls", "&& ls", "; ls", "ls ;;", "ls > ", "ls >", "ls > |",
      "echo x | ! cat", "f() ls", "function f ls", "()", "[[ x", "echo @(x", "ls <(pwd",
      "a=(1 2", "cat <<$x\n$x",
  };
  for (const char* line : bad) {
    auto got = cmdparse::ParseBash(line);
    // Dump(*got) is evaluated only when the assertion fails, which is when got holds a result.
    ASSERT_FALSE(got.ok()) << "line: " << line << " gave " << Dump(*got);
    EXPECT_EQ(got.error().message().rfind("bash parse: ", 0), 0u) << got.error().message();
  }
  auto nul = cmdparse::ParseBash(std::string_view("ls\0x", 4));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "bash parse: 1:3: NUL byte in input");
  auto paren = cmdparse::ParseBash("ls (");
  ASSERT_FALSE(paren.ok());
  EXPECT_EQ(paren.error().message().rfind("bash parse: 1:", 0), 0u);
}

// Deep nesting ends in an error, never in a stack overflow.
TEST(Analysis, DeepNestingIsAnError) {
  // Nesting each opener 10000 deep must fail rather than recurse without bound, while 20 nested
  // subshells still parse to one segment.
  for (std::string open : {"(", "{ ", "$(", "\"$(", "${x:-", "f() ", "time ", "! { "}) {
    std::string line;
    for (int i = 0; i < 10000; ++i) line += open;
    line += "ls";
    auto got = cmdparse::ParseBash(line);
    EXPECT_FALSE(got.ok()) << open;
  }
  std::string ok;
  for (int i = 0; i < 20; ++i) ok += "( ";
  ok += "ls";
  for (int i = 0; i < 20; ++i) ok += " )";
  auto got = cmdparse::ParseBash(ok);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Segments.size(), 1u);
}

// Long flat lines are lists, not nesting: they parse.
TEST(Analysis, LongFlatLines) {
  std::string line = "ls";
  // Each of the 20000 repetitions adds two segments to the first ls: 1 + 2 * 20000 = 40001.
  for (int i = 0; i < 20000; ++i) line += " && ls | cat";
  auto got = cmdparse::ParseBash(line);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Segments.size(), 40001u);
}

// These rows show HasUnsafe true for a note such as background &, for a segment's unsafe reason,
// and for a redirection or here-document reason.
TEST(Analysis, HasUnsafe) {
  struct Case {
    const char* line;
    bool unsafe;
  } cases[] = {
      {"ls -la", false},
      {"ls > out.txt", false},  // writing is judged by the callers, not here
      {"ls &", true},
      {"echo $x", true},
      {"cat < $f", true},
      {"cat <<EOF\n$x\nEOF", true},
  };
  for (const auto& c : cases) {
    auto got = cmdparse::ParseBash(c.line);
    ASSERT_TRUE(got.ok()) << c.line;
    EXPECT_EQ(got->HasUnsafe(), c.unsafe) << c.line;
  }
}

// ParseCodex must match ParseBash on success and on failure, error message included.
TEST(Analysis, CodexCommandsAreReadAsBash) {
  for (const char* line : {"git status && ls", "echo $x", "ls ("}) {
    auto a = cmdparse::ParseBash(line);
    auto b = cmdparse::ParseCodex(line);
    ASSERT_EQ(a.ok(), b.ok()) << line;
    if (a.ok()) {
      EXPECT_EQ(Dump(*a), Dump(*b));
    } else {
      EXPECT_EQ(a.error().message(), b.error().message());
    }
  }
}

}  // namespace
