/*
 * Builds the shared parse patterns while static objects are initialised, each through Compile, and
 * maps month words through monthMap.
 */
#include "usage/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace usage {
namespace {

// Compiles one pattern at start-up; a pattern that does not compile is a
// programming error, so the program stops with the pattern and RE2's reason.
const re2::RE2& Compile(const char* name, const char* pattern) {
  // Never freed, so the references stay valid for the whole run; Quiet keeps RE2 from logging,
  // since the failure is reported below.
  auto* re = new re2::RE2(pattern, re2::RE2::Quiet);
  if (!re->ok()) {
    std::fprintf(stderr, "usage: pattern %s does not compile: %s\n", name, re->error().c_str());
    std::abort();
  }
  return *re;
}

}  // namespace

const re2::RE2& entryRe = Compile("entryRe", R"(Current (?:session|week)[^C]*)");
const re2::RE2& labelRe = Compile("labelRe", R"(^(Current session|Current week(?:\s*\([^)]*\))?))");
const re2::RE2& pctRe = Compile("pctRe", R"((?m)(\d+)%\s*used\s*Rese[ts][s ]*(.*)$)");
const re2::RE2& tzSuffixRe = Compile("tzSuffixRe", R"(\s*\(([^)]+)\)\s*$)");
const re2::RE2& relRe =
    Compile("relRe", R"(^(?:(\d+)\s*d)?(?:\s*(\d+)\s*h)?(?:\s*(\d+)\s*m(?:in)?)?$)");
const re2::RE2& relDayRe = Compile("relDayRe", R"(^(today|tomorrow)\s+(\d+)(?::(\d+))?\s*(am|pm)$)");
const re2::RE2& bareAmPmRe = Compile("bareAmPmRe", R"(^(\d+)(?::(\d+))?\s*(am|pm)$)");
const re2::RE2& bare24Re = Compile("bare24Re", R"(^(\d+):(\d+)$)");
const re2::RE2& absAmPmRe =
    Compile("absAmPmRe", R"(^(\w+)\s+(\d+),?\s*(\d+)(?::(\d+))?\s*(am|pm)$)");
const re2::RE2& abs24Re = Compile("abs24Re", R"(^(\w+)\s+(\d+),?\s*(\d+):(\d+)$)");

int MonthFromWord(std::string_view word) {
  // Length counts bytes, so the three-byte key never reads past the word.
  if (word.size() < 3) return 0;
  char key[3];
  for (int i = 0; i < 3; ++i) {
    char c = word[i];
    key[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view k(key, 3);
  for (const auto& [name, month] : monthMap) {
    if (name == k) return month;
  }
  return 0;
}

}  // namespace usage
