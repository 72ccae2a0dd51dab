/*
 * Runs espeak-ng as a child process to turn text into IPA and tidies its output for the
 * synthesiser. SetEspeakPaths fills the file-scope path strings at start-up. EspeakCmd reads them
 * to build each command line and environment, and RunEspeak runs that command under a context,
 * turning failures into errors. Phonemize joins the output into one line, collapses runs of
 * spaces, drops zero width joiners and applies NormalizeIPA; CheckEspeak runs --version.
 */
#include "tts/phonemes.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "base/strings.h"
#include "tts/table_replace.h"

namespace tts {
namespace {

// Written once at start-up, read afterwards.
std::string espeakBinary = "espeak-ng";
std::string espeakDataDir;
std::string espeakLibDir;

constexpr auto kPhonemizeTimeout = std::chrono::seconds(5);
constexpr auto kCheckTimeout = std::chrono::seconds(2);

// The environment with `dir` put first in the variable `key`.
void PrependEnv(std::vector<std::string>& env, std::string_view key, const std::string& dir) {
  // Only the first entry with the key is changed: LD_LIBRARY_PATH=/usr/lib with dir /b becomes
  // LD_LIBRARY_PATH=/b:/usr/lib. A missing variable gets dir alone, with no trailing colon.
  std::string prefix = std::string(key) + "=";
  for (auto& kv : env) {
    if (base::HasPrefix(kv, prefix)) {
      kv = prefix + dir + ":" + kv.substr(prefix.size());
      return;
    }
  }
  env.push_back(prefix + dir);
}

std::string FirstLine(std::string_view s) {
  // The whole output is trimmed first so leading blank lines are skipped; the first remaining line
  // is then trimmed again.
  std::string_view t = base::TrimUnicodeSpace(s);
  return std::string(base::TrimUnicodeSpace(t.substr(0, t.find('\n'))));
}

// Runs the program; the cause of a failure names the exit status, the signal,
// the deadline or the cancellation, then the program's first stderr line.
base::Result<std::string> RunEspeak(const base::Context& ctx, std::vector<std::string> args,
                                    std::optional<std::string_view> input) {
  auto res = base::Run(EspeakCmd(args), ctx, input);
  if (!res) return res.error();
  if (auto why = base::RunFailure(*res)) {
    std::string line = FirstLine(res->err);
    // The stderr line passes through ValidUTF8, so the error text is valid UTF-8 whatever bytes
    // the child wrote.
    return base::Error(line.empty() ? *why : *why + ": " + base::ValidUTF8(line));
  }
  return std::move(res->out);
}

}  // namespace

void SetEspeakPaths(const std::string& bin, const std::string& dataDir) {
  // An empty bin also clears the lib folder, so libraries from an earlier bundle are not put on
  // the path of the program found through PATH.
  if (bin.empty()) {
    espeakBinary = "espeak-ng";
    espeakLibDir.clear();
  } else {
    espeakBinary = bin;
    // .../espeak-ng/bin/espeak-ng -> .../espeak-ng/lib
    std::filesystem::path lib = std::filesystem::path(bin).parent_path().parent_path() / "lib";
    std::error_code ec;
    // The error-code overload of is_directory reports false instead of throwing when the folder is
    // missing or unreadable.
    if (std::filesystem::is_directory(lib, ec)) espeakLibDir = lib.string();
  }
  espeakDataDir = dataDir;
}

base::SpawnOptions EspeakCmd(const std::vector<std::string>& args) {
  base::SpawnOptions opts;
  opts.argv.push_back(espeakBinary);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  std::vector<std::string> drop = base::SecretEnvNames();
  // ESPEAK_DATA_PATH is dropped from the inherited environment before ours is added, so the child
  // sees a single entry.
  if (!espeakDataDir.empty()) drop.push_back("ESPEAK_DATA_PATH");
  std::vector<std::string> env = base::EnvironWithout(drop);
  if (!espeakDataDir.empty()) env.push_back("ESPEAK_DATA_PATH=" + espeakDataDir);
  if (!espeakLibDir.empty()) PrependEnv(env, "LD_LIBRARY_PATH", espeakLibDir);
  opts.env = std::move(env);
  opts.new_process_group = true;
  return opts;
}

std::string NormalizeIPA(std::string_view s) {
  static constexpr Substitution kTable[] = {
      {"kəkˈoːɹoʊ", "kˈoʊkəɹoʊ"},
      {"kəkˈɔːɹəʊ", "kˈəʊkəɹəʊ"},
      {"\u02B2", "j"},
      {"r", "\u0279"},
      {"x", "k"},
      {"\u026C", "l"},
  };
  // Each substitution reads the input, never an earlier replacement; e.g. "xr" becomes "kɹ".
  return ReplaceInOnePass(s, kTable);
}

base::Result<std::string> Phonemize(const base::Context& ctx, std::string_view text, std::string_view voice) {
  if (base::TrimUnicodeSpace(text).empty()) return std::string();
  std::string v = voice.empty() ? "en-gb" : std::string(voice);
  // -q keeps espeak-ng from speaking, and the text goes on standard input rather than on the
  // command line.
  auto out = RunEspeak(ctx, {"-q", "-x", "--ipa=3", "-v", v}, text);
  if (!out) return out.error().Wrap("espeak-ng");

  std::string line;
  // espeak-ng can put clauses on separate lines, so newlines become spaces and runs of spaces
  // collapse to one: "a\n\n b" gives "a b".
  for (char c : base::TrimUnicodeSpace(*out)) line.push_back(c == '\n' ? ' ' : c);
  std::string single;
  single.reserve(line.size());
  for (char c : line) {
    if (c == ' ' && !single.empty() && single.back() == ' ') continue;
    single.push_back(c);
  }
  // espeak-ng 1.51 writes a ZERO WIDTH JOINER inside diphthongs ("o\u200dʊ");
  // the synthesiser has no token for it and the IPA table must see the pair.
  std::string joined;
  joined.reserve(single.size());
  for (size_t i = 0; i < single.size();) {
    // U+200D takes three bytes in UTF-8, so the comparison and the skip both cover three bytes;
    // any other byte is copied one at a time.
    if (single.compare(i, 3, "\u200D") == 0) {
      i += 3;
      continue;
    }
    joined.push_back(single[i++]);
  }
  return NormalizeIPA(joined);
}

base::Result<std::string> Phonemize(std::string_view text, std::string_view voice) {
  return Phonemize(base::Context::WithTimeout(kPhonemizeTimeout), text, voice);
}

base::Result<std::string> CheckEspeak(const base::Context& ctx) {
  auto out = RunEspeak(ctx, {"--version"}, std::nullopt);
  if (!out) return out.error();
  return std::string(base::TrimUnicodeSpace(*out));
}

base::Result<std::string> CheckEspeak() { return CheckEspeak(base::Context::WithTimeout(kCheckTimeout)); }

}  // namespace tts
