/*
 * Builds the host's character map by running setxkbmap and xmodmap against an X display and
 * parsing their text. Detect runs both: ParseLayout picks the layout name, and ParseKeyTable reads
 * each keycode line. It turns keysym names into characters through SymToChar, which takes
 * single-character names as they are, looks up named keysyms in a fixed table, or decodes "U"
 * names. The table and the regular expression are built once on first use and then shared.
 */
#include "keymap/keymap.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <unordered_map>

#include "base/process.h"
#include "base/strings.h"

namespace keymap {
namespace {

// X keysym names whose character is not the name itself.
const std::unordered_map<std::string_view, std::string_view>& KeysymToChar() {
  // Allocated once and never destroyed, so it stays usable during static destruction at exit; a
  // function-local static is initialised thread-safely.
  static const auto* table = new std::unordered_map<std::string_view, std::string_view>{
      {"space", " "},
      {"exclam", "!"},
      {"quotedbl", "\""},
      {"numbersign", "#"},
      {"dollar", "$"},
      {"percent", "%"},
      {"ampersand", "&"},
      {"apostrophe", "'"},
      {"parenleft", "("},
      {"parenright", ")"},
      {"asterisk", "*"},
      {"plus", "+"},
      {"comma", ","},
      {"minus", "-"},
      {"period", "."},
      {"slash", "/"},
      {"colon", ":"},
      {"semicolon", ";"},
      {"less", "<"},
      {"equal", "="},
      {"greater", ">"},
      {"question", "?"},
      {"at", "@"},
      {"bracketleft", "["},
      {"backslash", "\\"},
      {"bracketright", "]"},
      {"asciicircum", "^"},
      {"underscore", "_"},
      {"grave", "`"},
      {"braceleft", "{"},
      {"bar", "|"},
      {"braceright", "}"},
      {"asciitilde", "~"},
      {"adiaeresis", "\u00e4"},
      {"Adiaeresis", "\u00c4"},
      {"odiaeresis", "\u00f6"},
      {"Odiaeresis", "\u00d6"},
      {"udiaeresis", "\u00fc"},
      {"Udiaeresis", "\u00dc"},
      {"ssharp", "\u00df"},
      {"section", "\u00a7"},
      {"EuroSign", "\u20ac"},
      {"sterling", "\u00a3"},
      {"yen", "\u00a5"},
      {"degree", "\u00b0"},
      {"mu", "\u00b5"},
      {"onesuperior", "\u00b9"},
      {"twosuperior", "\u00b2"},
      {"threesuperior", "\u00b3"},
      {"onequarter", "\u00bc"},
      {"onehalf", "\u00bd"},
      {"notsign", "\u00ac"},
      {"periodcentered", "\u00b7"},
      {"ntilde", "\u00f1"},
      {"Ntilde", "\u00d1"},
      {"ccedilla", "\u00e7"},
      {"Ccedilla", "\u00c7"},
      {"agrave", "\u00e0"},
      {"Agrave", "\u00c0"},
      {"egrave", "\u00e8"},
      {"Egrave", "\u00c8"},
      {"eacute", "\u00e9"},
      {"Eacute", "\u00c9"},
      {"ugrave", "\u00f9"},
      {"Ugrave", "\u00d9"},
      {"iacute", "\u00ed"},
      {"Iacute", "\u00cd"},
      {"aacute", "\u00e1"},
      {"Aacute", "\u00c1"},
      {"oacute", "\u00f3"},
      {"Oacute", "\u00d3"},
      {"uacute", "\u00fa"},
      {"Uacute", "\u00da"},
  };
  return *table;
}

const RE2& KeycodeRe() {
  // Captures the decimal X keycode and the rest of the line after "= "; a keycode line with no
  // keysyms yields no entries.
  static const RE2* re = new RE2(R"(keycode\s+(\d+)\s+=\s+(.+))");
  return *re;
}

std::string EncodeUTF8(uint32_t cp) {
  std::string out;
  base::AppendUTF8(out, cp);
  return out;
}

// An optionally signed hexadecimal number that fits 32 signed bits.
bool ParseHex32(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * 16 + d;
    // Checked after each digit so that v cannot overflow. 2^31 itself passes so that "-80000000"
    // can give INT32_MIN, while "80000000" fails below.
    if (v > (int64_t{1} << 31)) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *out = v;
  return true;
}

// The display both X programs ask: ours, or ":0" when we have none.
std::string TargetDisplay() {
  const char* d = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset.
  return d && *d ? d : ":0";
}

base::Result<base::RunResult> RunX(const std::string& prog, const std::string& arg, const std::string& display) {
  base::SpawnOptions opts;
  opts.argv = {prog, arg};
  std::vector<std::string> env = base::EnvironWithout(base::SecretEnvNames());
  // Any DISPLAY from the daemon's environment is dropped first, so the child sees exactly one: the
  // target.
  std::erase_if(env, [](const std::string& kv) { return base::HasPrefix(kv, "DISPLAY="); });
  env.push_back("DISPLAY=" + display);
  opts.env = std::move(env);
  auto res = base::Run(opts, std::chrono::seconds(10));
  if (!res) return res.error();
  if (res->timed_out) return base::Error("timed out");
  if (res->exit_code != 0) {
    // An exit code above 128 is reported as death by a signal, so 137 gives "signal 9".
    if (res->exit_code > 128) return base::Errorf("signal {}", res->exit_code - 128);
    return base::Errorf("exit status {}", res->exit_code);
  }
  return res;
}

}  // namespace

size_t KeysymTableSize() { return KeysymToChar().size(); }

base::Json KeyMap::ToJson() const {
  base::Json j = base::Json::object();
  j["layout"] = layout;
  base::Json cm = base::Json::object();
  // Each value becomes a two-element array, for example "A" → [30, 1].
  for (const auto& [ch, kl] : char_map) cm[ch] = {kl[0], kl[1]};
  j["charMap"] = std::move(cm);
  if (!display_layout.empty()) {
    base::Json dl = base::Json::object();
    for (const auto& [k, v] : display_layout) dl[k] = v;
    j["displayLayout"] = std::move(dl);
  }
  return j;
}

std::string SymToChar(std::string_view sym) {
  // A one-character name is its own character: "a" gives "a".
  if (sym.size() == 1) return std::string(sym);
  const auto& table = KeysymToChar();
  if (auto it = table.find(sym); it != table.end()) return std::string(it->second);
  // A name like "U00E9" gives that code point in UTF-8 ("é"). It needs at least three characters
  // after the U and a value above 0x20. A value past 0x10FFFF or in the surrogate block gives
  // U+FFFD.
  if (sym.size() >= 4 && sym[0] == 'U') {
    int64_t cp = 0;
    if (ParseHex32(sym.substr(1), &cp) && cp > 0x20) {
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "\uFFFD";
      return EncodeUTF8(static_cast<uint32_t>(cp));
    }
  }
  return "";
}

std::string ParseLayout(std::string_view out) {
  for (const std::string& line : base::Split(out, "\n")) {
    // Only the trimmed line has to start with "layout:". For "layout:     de,us" the fields are
    // "layout:" and "de,us", and only the part before the first comma is kept: "de".
    if (!base::HasPrefix(base::TrimSpace(line), "layout:")) continue;
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    return fields[1].substr(0, fields[1].find(','));
  }
  return "us";
}

CharMap ParseKeyTable(std::string_view out) {
  CharMap m;
  // Keysym columns 0, 1, 4 and 5 give levels 0 to 3; columns 2 and 3 are not read.
  static constexpr std::array<std::array<size_t, 2>, 4> kSlots = {{{0, 0}, {1, 1}, {4, 2}, {5, 3}}};
  for (const std::string& line : base::Split(out, "\n")) {
    std::string code_text, syms_text;
    if (!RE2::PartialMatch(line, KeycodeRe(), &code_text, &syms_text)) continue;
    int x_code = 0;
    auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), x_code);
    if (ec != std::errc() || end != code_text.data() + code_text.size()) continue;
    // X keycodes are Linux input codes plus 8, so keycode 38 gives input code 30.
    int input_code = x_code - 8;
    std::vector<std::string> syms = base::Fields(syms_text);
    for (const auto& [pos, level] : kSlots) {
      // Columns are read in order, so a line with only two keysyms stops after level 1.
      if (pos >= syms.size()) break;
      const std::string& name = syms[pos];
      if (name.empty() || name == "NoSymbol" || base::HasPrefix(name, "dead_")) continue;
      std::string ch = SymToChar(name);
      // The first producer of a character wins. Earlier lines, and lower levels within a line,
      // keep their entry, so "a" at keycode 38 level 0 is not replaced by a later key.
      if (ch.empty() || m.count(ch)) continue;
      m[ch] = {input_code, static_cast<int>(level)};
    }
  }
  return m;
}

base::Result<KeyMap> Detect() {
  std::string display = TargetDisplay();
  KeyMap km;
  auto query = RunX("setxkbmap", "-query", display);
  km.layout = query ? ParseLayout(query->out) : "us";
  auto table = RunX("xmodmap", "-pke", display);
  if (!table) return table.error().Wrap("xmodmap");
  km.char_map = ParseKeyTable(table->out);
  return km;
}

}  // namespace keymap
