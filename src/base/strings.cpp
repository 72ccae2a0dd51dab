/*
 * Provides shared text helpers: UTF-8 decoding, encoding and repair, quoting for logs,
 * percent-encoding and query parsing, splitting and trimming, Base64 and hex codecs, integer
 * parsing, and random bytes and UUIDs. DecodeRune is the common UTF-8 reader. Quote, ValidUTF8,
 * DecodeUTF8 and TrimUnicodeSpace all step through text with it, and each treats a rejected byte
 * as one unit before moving on. The Base64 public functions pick an alphabet and padding rule for
 * the two private codecs, while the escape functions share Escape with different keep predicates.
 */
#include "base/strings.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace base {
namespace {


// Rejects C0 and C1 controls, DEL, the soft hyphen, the line and paragraph separators, the
// byte-order mark, the private-use block and the two noncharacters at the end of the basic plane.
// Quote escapes whatever is rejected here.
bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

// A byte that keep rejects becomes %XX with uppercase hex, so a space becomes %20.
std::string Escape(std::string_view s, bool (*keep)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string B64Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of three bytes, 24 bits, yields four 6-bit indexes into the alphabet.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // For a two-byte tail such as "Ma", v is 0x4D6100, which gives three characters and, when
  // padding, one "=".
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

Result<std::string> B64Decode(std::string_view text, const char* alphabet, bool padded) {
  // The reverse table is rebuilt on every call, and -1 marks bytes outside the alphabet.
  int8_t table[256];
  for (auto& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  if (padded) {
    // Padded text must be a whole number of 4-character groups, and at most two "=" are stripped
    // from the end.
    if (text.size() % 4 != 0) return Errorf("illegal base64 data at input byte {}", text.size());
    size_t p = 0;
    while (p < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      ++p;
    }
  }
  // A single leftover character carries only 6 bits, which is not enough for a byte.
  if (text.size() % 4 == 1) return Errorf("illegal base64 data at input byte {}", text.size());
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    // acc is never masked. Old bits shift off the top, and only the low bits are still read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Trailing bits must be zero (strict decoding: one text per byte string).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Errorf("illegal base64 data at input byte {}", text.size() - 1);
  }
  return out;
}

}  // namespace

// s[i] must exist. The lead byte fixes the length: 0x80 through 0xBF and 0xF8 and above return 0.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t n;
  uint32_t cp;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min rejects overlong forms. For example, C0 80 decodes to 0, which is below 0x80, so it
  // returns 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return n;
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

size_t UnicodeSpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  uint32_t cp;
  size_t n = DecodeRune(s, i, &cp);
  return n > 0 && IsUnicodeSpace(cp) ? n : 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (size_t n = UnicodeSpaceAt(s, 0)) s.remove_prefix(n);
  while (!s.empty()) {
    // The last character starts at most three bytes before the end.
    size_t n = 0;
    // White-space characters are at most three bytes long. For U+3000 (E3 80 80), tries k=1 and
    // k=2 land on continuation bytes and fail, and k=3 decodes exactly three bytes.
    for (size_t k = 1; k <= 3 && k <= s.size() && n == 0; ++k) {
      if (UnicodeSpaceAt(s, s.size() - k) == k) n = k;
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      // Each rejected byte becomes its own U+FFFD, so a broken three-byte sequence gives up to
      // three replacements.
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string EncodeUTF8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) AppendUTF8(out, cp);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    // Bytes that are not valid UTF-8 are written as \x with lowercase hex, one per byte.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintableRune(r)) {
      // Printable code points are copied as their original bytes, not re-encoded.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string SafeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Only bytes below 0x20 and DEL are escaped. Bytes from 0x80 up pass through without any UTF-8
    // check.
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

char* PutUTF8(char* p, uint32_t cp) {
  // Surrogates and values past U+10FFFF are written as U+FFFD, so the output is always 1 to 4
  // bytes.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  char buf[4];
  out.append(buf, static_cast<size_t>(PutUTF8(buf, cp) - buf));
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // This is the UTF-8 form of U+FFFD, written once for each rejected byte.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  // Keeps the unreserved characters and these sub-delimiters. "/" and "?" are encoded, so the
  // whole string stays a single segment.
  return Escape(s, [](unsigned char c) {
    return Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == '=' || c == '@';
  });
}

std::string UserInfoEscape(std::string_view s) {
  return Escape(s, [](unsigned char c) {
    return Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=';
  });
}

Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A "%" needs two following bytes, so "%4" at the end is an error.
      if (i + 2 >= s.size()) return Errorf("invalid URL escape {}", Quote(s.substr(i)));
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  for (const auto& part : Split(query, "&")) {
    // Empty pieces from "&&" or a trailing "&" are skipped, and a name without "=" gets an empty
    // value.
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = PercentDecode(std::string_view(part).substr(0, eq), true);
    auto v = PercentDecode(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1), true);
    // emplace leaves an existing key alone, so the first value wins.
    if (k.ok() && v.ok()) out.emplace(*k, *v);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Only ASCII white space is trimmed. TrimUnicodeSpace also handles the wider set.
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits the string into single bytes.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    // n separators give n+1 parts, so "a,,b" gives three parts and "" gives one empty part.
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// substr clamps to the string's length, so a prefix longer than s simply compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string Base64Encode(std::string_view data) { return B64Encode(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return B64Decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return B64Encode(data, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return B64Decode(text, kURL, false); }

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2) return Error("encoding/hex: odd length hex string");
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto v = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    int hi = v(text[i]), lo = v(text[i + 1]);
    // The error names the first byte of the pair that is not a hex digit.
    if (hi < 0 || lo < 0) return Errorf("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(hi < 0 ? text[i] : text[i + 1]));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  const Error syntax("parse error", "syntax");
  if (s.empty()) return syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return syntax;
  }
  int base = 10;
  bool prefixed = false;
  // 0x, 0o and 0b pick bases 16, 8 and 2. Any other leading 0 means octal, with the 0 removed, so
  // "017" gives 15 and "08" fails because 8 >= 8.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    if (prefixed) s.remove_prefix(2);
    else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // a leading 0 also allows underscores
      if (s.empty()) return int64_t{0};
    }
  }
  if (s.empty()) return syntax;
  unsigned __int128 v = 0;
  bool last_underscore = true;  // an underscore may not come first
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last_underscore) return syntax;
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return syntax;
    if (d >= base) return syntax;
    v = v * base + d;
    // Clamping at 2^64 keeps the 128-bit value from wrapping. Every clamped value is then rejected
    // by the range check.
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
    last_underscore = false;
    any_digit = true;
  }
  if (!any_digit || last_underscore) return syntax;
  // For 64 bits the limit is 2^63. A positive value must stay below it, while a negative value may
  // equal it.
  unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
  if ((!neg && v >= limit) || (neg && v > limit)) return Error("value out of range", "range");
  // Negating v-1 and then subtracting 1 reaches -2^63 without overflowing int64.
  int64_t r = neg ? -static_cast<int64_t>(static_cast<uint64_t>(v - 1)) - 1 : static_cast<int64_t>(v);
  // "-0" would make v-1 wrap around, so the result is set back to zero.
  if (neg && v == 0) r = 0;
  return r;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success as 1. Anything else throws instead of returning unfilled zeros.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("system random source failed");
  }
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
  // variant).
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  // The 32 hex digits are grouped 8-4-4-4-12 with hyphens, giving 36 characters.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

}  // namespace base
