/*
 * Parses ICE server URLs, tidies candidate lines and rewrites the max-message-size attribute of an
 * SDP, all on plain text. ParseIceServerUrl lifts the user information out of a URL and
 * percent-decodes it, which undoes what PctEncodeUserinfo produces. SetMaxMessageSize reads the
 * SDP twice: once to learn which media sections already carry the attribute, then again to write
 * every line back with CRLF line ends.
 */
#include "rtc/engine/sdp_text.h"

#include <cctype>
#include <vector>

namespace rtcengine {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' followed by two hex digits becomes that byte, and any other '%' is kept as it is. For
// example, "a%3Ab" gives "a:b" and "%zz" stays "%zz".
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at '\n' and drops one trailing '\r' from each line. A final line end adds no empty line,
// but a text ending in a blank line does.
std::vector<std::string_view> Lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::optional<IceServerUrl> ParseIceServerUrl(std::string_view text) {
  text = Trim(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(text.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (rest.empty()) return std::nullopt;
  IceServerUrl out;
  size_t at = rest.rfind('@');
  size_t query = rest.find('?');
  // An '@' counts as the end of the user information only before any '?'. An '@' inside the query
  // stays part of the URL.
  if (at != std::string_view::npos && (query == std::string_view::npos || at < query)) {
    std::string_view user = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    size_t sep = user.find(':');
    // The user information splits at its first ':', so a password may itself contain ':'. With no
    // ':' at all, the password stays empty.
    out.username = PercentDecode(user.substr(0, sep));
    if (sep != std::string_view::npos) out.password = PercentDecode(user.substr(sep + 1));
  }
  // Rejects a URL whose host is missing, such as "turn:u:p@" or "stun::3478".
  if (rest.empty() || rest.front() == '?' || rest.front() == ':') return std::nullopt;
  out.url = scheme + ":" + std::string(rest);
  return out;
}

std::string NormalizeCandidate(std::string_view text) {
  text = Trim(text);
  if (text.starts_with("a=")) text.remove_prefix(2);
  return std::string(text);
}

std::string SetMaxMessageSize(std::string_view sdp, int size) {
  const std::string attr = "a=max-message-size:" + std::to_string(size);
  auto lines = Lines(sdp);
  // Which application sections already carry the attribute.
  std::vector<bool> has(lines.size(), false);
  {
    // A section runs from one "m=" line to the next, and the lines before the first "m=" form a
    // section of their own.
    size_t section = 0;
    bool found = false;
    // The loop goes one step past the last line so that the final section is also marked.
    for (size_t i = 0; i <= lines.size(); i++) {
      bool boundary = i == lines.size() || lines[i].starts_with("m=");
      if (boundary) {
        for (size_t j = section; j < i; j++) has[j] = found;
        section = i;
        found = false;
      }
      if (i < lines.size() && lines[i].starts_with("a=max-message-size:")) found = true;
    }
  }
  std::string out;
  out.reserve(sdp.size() + 32);
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].empty() && i + 1 == lines.size()) break;  // the text's final line end
    if (lines[i].starts_with("a=max-message-size:")) {
      out += attr;
    } else {
      out += lines[i];
      // The attribute is added only where the section has none, so an existing one is replaced
      // rather than duplicated.
      if (lines[i].starts_with("a=sctp-port:") && !has[i]) {
        out += "\r\n";
        out += attr;
      }
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace rtcengine
