/*
 * Parses leading command-line options into caller-owned variables registered beforehand through
 * String and Bool. Parse walks the arguments in order, looks each name up by linear search, writes
 * the value into its target at once, and stops at the first argument that is not an option or just
 * past a lone "--"; what is left is returned in rest. Errors and help requests come back in the
 * Parsed result and are never printed here. A failure part-way leaves the options before it
 * already set.
 */
#include "cli/flags.h"

namespace cli {

// The target must stay valid until Parse is done; registering a name twice keeps both entries, but
// Find returns the first.
void FlagSet::String(const std::string& name, std::string* target, std::string usage) {
  flags_.push_back(Flag{name, target, nullptr, std::move(usage)});
}

void FlagSet::Bool(const std::string& name, bool* target, std::string usage) {
  flags_.push_back(Flag{name, nullptr, target, std::move(usage)});
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) const {
  Parsed out;
  size_t i = 0;
  auto fail = [&](std::string message) {
    out.outcome = Outcome::kError;
    out.message = std::move(message);
    return out;
  };
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-", an empty argument or any word not starting with '-' ends the options, and i
    // stays on it so it is the first element of rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    bool has_value = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (!f) {
      // "-h" and "-help" ask for help only when no flag of that name was registered.
      if (name == "h" || name == "help") {
        out.outcome = Outcome::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->boolean) {
      // A boolean flag never takes the next argument: for {"-v", "false"} v becomes true, and
      // "false", not being an option, ends parsing and lands in rest.
      if (!has_value || value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
          value == "True") {
        *f->boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *f->boolean = false;
      } else {
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      // A trailing "-o" fails; "-o -x" takes "-x" as the value without treating it as a flag.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    *f->str = value;
  }
  // i is the first argument not consumed as an option, or one past a lone "--".
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

}  // namespace cli
