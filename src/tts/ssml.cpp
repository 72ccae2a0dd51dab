/*
 * Turns text carrying a few SSML-like tags into speech segments, and makes silence buffers. Parser
 * scans "<...>" pairs, sending the text between them to Emit and each tag body to Tag. Tag adds
 * pause segments from BreakMillis and keeps a speed stack: an opening prosody or emphasis tag
 * pushes the stack's top times a ProsodyRate or EmphasisRate factor, and its closing tag pops.
 * Emit merges neighbouring text of equal speed.
 */
#include "tts/ssml.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "base/strings.h"

namespace tts {
namespace {

using Attrs = std::map<std::string, std::string>;

// name="value" or name='value'; the double-quoted form is tried first.
const RE2& AttrRe() {
  // Groups 1 and 2 are set for the double-quoted form, 3 and 4 for the single-quoted one; a value
  // may hold the other quote, as in title="it's".
  static const RE2 re(R"re((\w+)\s*=\s*"([^"]*)"|(\w+)\s*=\s*'([^']*)')re");
  return re;
}
[[maybe_unused]] const bool kAttrReCompiled = AttrRe().ok();

std::string_view Trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

// The whole text as a decimal number: optional sign, digits with an optional
// fraction, optional exponent. No blanks, hexadecimal, "inf" or "nan".
std::optional<double> ParseNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // At least one digit on either side of the point: "5", ".5" and "5." pass, "." and "-" do not.
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;  // out of range
  return v;
}

// A duration in whole milliseconds, truncated toward zero; 0 when it does
// not parse or does not fit.
int64_t ParseTimeMs(std::string_view value) {
  // "ms" is tested before "s", which it also ends with: "250ms" is 250, "1.5s" is 1500, a bare
  // "300" is 300 and "-2.7ms" is -2.
  std::string v = base::ToLower(Trim(value));
  std::optional<double> n;
  if (base::HasSuffix(v, "ms")) {
    n = ParseNumber(std::string_view(v).substr(0, v.size() - 2));
  } else if (base::HasSuffix(v, "s")) {
    n = ParseNumber(std::string_view(v).substr(0, v.size() - 1));
    if (n) *n *= 1000;
  } else {
    n = ParseNumber(v);
  }
  if (!n || !std::isfinite(*n)) return 0;
  double t = std::trunc(*n);
  // The bounds are -2^63 and 2^63; a value outside them has no int64, and converting it would be
  // undefined.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return 0;
  return static_cast<int64_t>(t);
}

// The tag name and its attributes (names lower-cased, the later of two
// equal names winning).
std::pair<std::string, Attrs> SplitTag(std::string_view tag) {
  size_t cut = tag.find_first_of(" \t\n");
  if (cut == std::string_view::npos) return {std::string(tag), {}};
  Attrs attrs;
  re2::StringPiece rest(tag.data() + cut, tag.size() - cut);
  re2::StringPiece dq_name, dq_value, sq_name, sq_value;
  // FindAndConsume skips unmatched text and advances rest past each match; the groups of the
  // alternative that did not match get a null data pointer, which tells the two quote forms apart.
  while (RE2::FindAndConsume(&rest, AttrRe(), &dq_name, &dq_value, &sq_name, &sq_value)) {
    if (dq_name.data() != nullptr) {
      attrs[base::ToLower(std::string_view(dq_name.data(), dq_name.size()))] = std::string(dq_value);
    } else {
      attrs[base::ToLower(std::string_view(sq_name.data(), sq_name.size()))] = std::string(sq_value);
    }
  }
  return {std::string(tag.substr(0, cut)), std::move(attrs)};
}

int64_t BreakMillis(const Attrs& attrs) {
  // time wins even when it does not parse (time="soon" gives 0, so no pause); a missing or unknown
  // strength gives 200 ms.
  if (auto t = attrs.find("time"); t != attrs.end()) return ParseTimeMs(t->second);
  auto s = attrs.find("strength");
  if (s == attrs.end()) return 200;
  static const std::map<std::string, int64_t, std::less<>> kStrengths = {
      {"none", 0}, {"x-weak", 50}, {"weak", 100}, {"medium", 300}, {"strong", 700}, {"x-strong", 1200}};
  auto hit = kStrengths.find(base::ToLower(s->second));
  return hit == kStrengths.end() ? 200 : hit->second;
}

// A finite rate greater than zero as a 32-bit float, else nothing.
std::optional<float> Rate(float r) {
  if (std::isfinite(r) && r > 0) return r;
  return std::nullopt;
}

// Tried in order: a named rate, a percentage ("150%" is 1.5), a plain multiplier ("2" is 2.0);
// anything else, zero and negatives included, is 1.0.
float ProsodyRate(const Attrs& attrs) {
  auto it = attrs.find("rate");
  if (it == attrs.end()) return 1.0f;
  std::string v = base::ToLower(Trim(it->second));
  static const std::map<std::string, float, std::less<>> kNamed = {
      {"x-slow", 0.6f}, {"slow", 0.8f}, {"medium", 1.0f}, {"default", 1.0f}, {"fast", 1.25f}, {"x-fast", 1.5f}};
  if (auto hit = kNamed.find(v); hit != kNamed.end()) return hit->second;
  if (base::HasSuffix(v, "%")) {
    auto n = ParseNumber(std::string_view(v).substr(0, v.size() - 1));
    if (n && *n > 0) {
      if (auto r = Rate(static_cast<float>(*n) / 100.0f)) return *r;
    }
  }
  auto n = ParseNumber(v);
  if (n && *n > 0) {
    if (auto r = Rate(static_cast<float>(*n))) return *r;
  }
  return 1.0f;
}

// Lower values slow speech: the strong levels slow it and "reduced" speeds it up; no level or any
// other level gives 0.95.
float EmphasisRate(const Attrs& attrs) {
  auto it = attrs.find("level");
  std::string level = it == attrs.end() ? "" : base::ToLower(Trim(it->second));
  if (level == "reduced") return 1.15f;
  if (level == "strong") return 0.9f;
  if (level == "x-strong") return 0.8f;
  return 0.95f;
}

class Parser {
 public:
  std::vector<Segment> Run(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t lt = text.find('<', pos);
      if (lt == std::string_view::npos) {
        Emit(text.substr(pos));
        break;
      }
      Emit(text.substr(pos, lt - pos));
      size_t gt = text.find('>', lt + 1);
      if (gt == std::string_view::npos) {
        Emit(text.substr(lt + 1));  // an unclosed "<" is dropped
        break;
      }
      Tag(Trim(text.substr(lt + 1, gt - lt - 1)));
      pos = gt + 1;
    }
    // Tag-only input such as "<break time='0'/>" yields no segment, so one default segment keeps
    // the result non-empty.
    if (segments_.empty()) segments_.push_back(Segment{});
    return std::move(segments_);
  }

 private:
  void Emit(std::string_view raw) {
    std::string_view t = Trim(raw);
    if (t.empty()) return;
    float speed = speeds_.back();
    // PauseMs is 0 only in text segments, so text merges into the previous segment unless a pause
    // or a different speed came between: "Hello <b>world</b>" becomes one segment "Hello world" at
    // 1.0.
    if (!segments_.empty() && segments_.back().PauseMs == 0 && segments_.back().Speed == speed) {
      std::string joined = segments_.back().Text + " " + std::string(t);
      segments_.back().Text = std::string(Trim(joined));
      return;
    }
    segments_.push_back(Segment{std::string(t), 0, speed});
  }

  void Pop() {
    if (speeds_.size() > 1) speeds_.pop_back();
  }

  void Tag(std::string_view tag) {
    if (tag.empty()) return;
    if (tag[0] == '/') {
      std::string name = base::ToLower(Trim(tag.substr(1)));
      // The stack holds speeds, not names, so a closing emphasis pops whatever level is on top,
      // prosody included.
      if (name == "prosody" || name == "emphasis") Pop();
      return;
    }
    bool self_closing = tag.back() == '/';
    if (self_closing) tag = Trim(tag.substr(0, tag.size() - 1));
    auto [raw_name, attrs] = SplitTag(tag);
    std::string name = base::ToLower(raw_name);
    if (name == "break") {
      int64_t ms = BreakMillis(attrs);
      // Pauses are capped at 5000 ms and carry speed 0; a zero or negative length adds nothing.
      if (ms > 0) segments_.push_back(Segment{"", std::min<int64_t>(ms, 5000), 0});
    } else if (name == "prosody" || name == "emphasis") {
      float rate = name == "prosody" ? ProsodyRate(attrs) : EmphasisRate(attrs);
      if (!self_closing) {
        // Nested levels multiply: 150% prosody inside strong emphasis gives 0.9 × 1.5, about 1.35.
        float next = speeds_.back() * rate;  // a 32-bit product
        speeds_.push_back(next);
      }
    }
  }

  std::vector<Segment> segments_;
  std::vector<float> speeds_{1.0f};
};

}  // namespace

std::vector<Segment> ParseSSML(std::string_view text) {
  // This path neither trims nor splits the text, and an empty input gives one segment with empty
  // text.
  if (text.find_first_of("<>") == std::string_view::npos) return {Segment{std::string(text), 0, 0}};
  return Parser().Run(text);
}

std::vector<float> Silence(int64_t ms) {
  if (ms <= 0) return {};
  return std::vector<float>(static_cast<size_t>(ms) * (kSampleRate / 1000), 0.0f);
}

}  // namespace tts
