// The option parser of the companion commands (speak, ring): single-dash
// options before the arguments ("-name value", "--name=value", a lone "--"
// ends them; the first argument not starting with "-" ends them too).
#pragma once

#include <string>
#include <vector>

namespace cli {

class FlagSet {
 public:
  void String(const std::string& name, std::string* target, std::string usage);
  void Bool(const std::string& name, bool* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string message;            // kError: "flag provided but not defined: -x", ...
    std::vector<std::string> rest;  // the arguments after the options
  };
  Parsed Parse(const std::vector<std::string>& args) const;

 private:
  struct Flag {
    std::string name;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string usage;
  };
  const Flag* Find(const std::string& name) const;
  std::vector<Flag> flags_;
};

}  // namespace cli
