/*
 * Registers flags that point at caller-owned variables and parses an argument list into them.
 * String, Int and Bool each build a Flag record whose default text is the variable's value at
 * registration, and hand it to Add. Parse walks the arguments, writes each value through the
 * stored pointer, marks the flag seen and keeps whatever follows the flags for Args. Errors and
 * help requests go to the caller's buffer through Fail and WriteUsage. WriteUsage falls back on
 * Defaults, which renders the sorted flag list.
 */
#include "config/flags.h"

#include <algorithm>

#include "base/strings.h"

namespace config {

// Matches the text exactly against the accepted spellings, so "yes" or "TRue" returns false. *out
// is written only on a match and keeps its old value otherwise.
bool ParseBool(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // The comma expression stores the value first and then returns true.
    if (text == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *out = false, true;
  }
  return false;
}

// Registering a name again replaces the whole record but keeps the flag's place in flags_. A
// SetDefaultText made earlier is lost, because the new record has hide_default false.
void FlagSet::Add(Flag f) {
  for (Flag& existing : flags_) {
    if (existing.name == f.name) {
      existing = std::move(f);
      return;
    }
  }
  flags_.push_back(std::move(f));
}

void FlagSet::String(std::string* value, std::string name, std::string usage) {
  // For strings the default text is the string itself, which Defaults quotes when it is shown.
  Add(Flag{std::move(name), std::move(usage), Kind::kString, value, *value, {}, false, false});
}

void FlagSet::Int(int64_t* value, std::string name, std::string usage) {
  Add(Flag{std::move(name), std::move(usage), Kind::kInt, value, std::to_string(*value), {}, false, false});
}

void FlagSet::Bool(bool* value, std::string name, std::string usage) {
  Add(Flag{std::move(name), std::move(usage), Kind::kBool, value, *value ? "true" : "false", {}, false, false});
}

// Only flags that are already registered are affected, so this must come after String, Int or
// Bool; an unknown name is ignored.
void FlagSet::SetDefaultText(const std::string& name, std::string text) {
  if (Flag* f = Find(name)) {
    f->shown_default = std::move(text);
    f->hide_default = true;
  }
}

// An unknown name reads as not seen.
bool FlagSet::Seen(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.seen;
  }
  return false;
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Defaults() const {
  // Pointers are sorted rather than copies of the flags; they stay valid because flags_ is not
  // changed during the call.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // A one-letter boolean flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = f->usage;
    // Every newline in the usage text gets the same indent. pos then skips the six inserted
    // characters, so the inserted newline is not found again: "a\nb" becomes "a\n    \tb".
    size_t pos = 0;
    while ((pos = help.find('\n', pos)) != std::string::npos) {
      help.replace(pos, 1, "\n    \t");
      pos += 6;
    }
    line += help;
    // A hidden default with empty shown text prints no default at all.
    if (f->hide_default) {
      if (!f->shown_default.empty()) line += " " + f->shown_default;
    } else {
      // Zero values print no default. An Int registered as 0 shows nothing, while one registered
      // as 8080 shows "(default 8080)".
      bool zero = (f->kind == Kind::kString && f->default_text.empty()) ||
                  (f->kind == Kind::kInt && f->default_text == "0") ||
                  (f->kind == Kind::kBool && f->default_text == "false");
      if (!zero) {
        line += " (default ";
        line += f->kind == Kind::kString ? base::Quote(f->default_text) : f->default_text;
        line += ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::WriteUsage(std::string* out) const {
  // A custom usage hook replaces the flag list entirely; Defaults is not appended.
  if (usage) {
    usage(out);
  } else {
    *out += Defaults();
  }
}

// Writes the message and then the usage text. It always returns false.
bool FlagSet::Fail(std::string* out, const std::string& message) const {
  *out += message + "\n";
  WriteUsage(out);
  return false;
}

FlagSet::Status FlagSet::Parse(const std::vector<std::string>& args, std::string* out) {
  size_t i = 0;
  // rest_ is cleared and every seen mark reset first, so after an error Args is empty and Seen
  // reports false for all flags.
  rest_.clear();
  for (Flag& f : flags_) f.seen = false;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any argument without a leading dash stops parsing and stays in Args.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // After the dashes are stripped, inputs like "---x" and "-=x" are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail(out, "bad flag syntax: " + s);
      return Status::kError;
    }
    ++i;
    bool has_value = false;
    std::string value;
    // The search starts at 1 because name[0] is known not to be '='. "-port=80" gives name "port"
    // and value "80"; "-port=" gives an empty value that still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // "help" and "h" trigger usage only when no flag with that name is registered.
      if (name == "help" || name == "h") {
        WriteUsage(out);
        return Status::kHelp;
      }
      Fail(out, "flag provided but not defined: -" + name);
      return Status::kError;
    }
    // A boolean never consumes the next argument. With "-v false", v becomes true and parsing
    // stops at "false", which becomes the first entry of Args.
    if (flag->kind == Kind::kBool) {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        Fail(out, "invalid boolean value " + base::Quote(value) + " for -" + name + ": parse error");
        return Status::kError;
      }
      *static_cast<bool*>(flag->value) = b;
      flag->seen = true;
      continue;
    }
    // The next argument is taken even if it starts with a dash: "-name -x" sets name to "-x".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      Fail(out, "flag needs an argument: -" + name);
      return Status::kError;
    }
    if (flag->kind == Kind::kString) {
      *static_cast<std::string*>(flag->value) = value;
      flag->seen = true;
      continue;
    }
    // The variable is written only after the number parses, so a rejected value leaves it
    // unchanged.
    base::Result<int64_t> n = base::ParseInt(value, 64);
    if (!n.ok()) {
      Fail(out, "invalid value " + base::Quote(value) + " for flag -" + name + ": " + n.error().message());
      return Status::kError;
    }
    *static_cast<int64_t*>(flag->value) = *n;
    flag->seen = true;
  }
  // When "--" ended the flags, i already points past it, so it is not kept in Args.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Status::kOk;
}

}  // namespace config
