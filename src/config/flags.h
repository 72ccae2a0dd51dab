// A command-line flag set with the usual Unix tool syntax: "-name value",
// "-name=value", "--name", boolean flags by name alone or "-name=false".
// Parsing stops at the first argument that is not a flag, at "-" and after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace config {

class FlagSet {
 public:
  enum class Kind { kString, kInt, kBool };
  enum class Status {
    kOk,     // parsed; Args() holds what was left
    kHelp,   // -h / -help / --help: usage was written, exit 0
    kError,  // bad input: message and usage were written, exit 2
  };

  // The pointers must outlive the set; each holds its default on entry.
  void String(std::string* value, std::string name, std::string usage);
  void Int(int64_t* value, std::string name, std::string usage);
  void Bool(bool* value, std::string name, std::string usage);
  // Shows `text` in place of a flag's default in the flag list (secrets).
  void SetDefaultText(const std::string& name, std::string text);

  // Writes the usage text into *out. Without it the flag list alone is shown.
  std::function<void(std::string* out)> usage;

  // Parses args (without the program name). Messages and usage go to *out.
  Status Parse(const std::vector<std::string>& args, std::string* out);
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the last Parse set the flag.
  bool Seen(const std::string& name) const;

  // One entry per flag in name order, as the usage text lists them.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    void* value;
    std::string default_text;  // as the value was when registered
    std::string shown_default; // replaces the default in Defaults() when set
    bool hide_default = false;
    bool seen = false;
  };
  Flag* Find(const std::string& name);
  void Add(Flag f);
  void WriteUsage(std::string* out) const;
  bool Fail(std::string* out, const std::string& message) const;

  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Boolean text as flags accept it: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseBool(const std::string& text, bool* out);

}  // namespace config
