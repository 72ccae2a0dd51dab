/*
 * Serves three control types for the allow-list and shared documents, reading fields with Fields
 * and passing each request to the matching manager slot; a request is ignored when its slot is
 * empty. Each replace is answered with a result frame and then with the current state. Malformed
 * requests get an ok:false result. A small JSON scanner finds the raw text of one top-level
 * member, so a shared-document body that is not a string can be stored exactly as the client wrote
 * it.
 */
#include "datachannel/document_ops.h"

#include "base/json.h"
#include "base/log.h"
#include "datachannel/control_handler.h"
#include "datachannel/fields.h"

namespace datachannel {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && IsSpace(s[i])) i++;
}

// Past the end of the string that starts at s[i] (a quote); npos when open.
size_t SkipString(std::string_view s, size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the string: in
  // "a\"b" the backslash at index 2 skips index 3, and the scan returns 6, just past the closing
  // quote.
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Past the end of the value that starts at s[i]; npos when malformed.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets raise and lower one shared depth without being matched by kind, and
    // strings are skipped whole, so in {"a":[1,"]"]} the quoted bracket is not counted and the
    // value ends after the final brace.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return std::string_view::npos;
  }
  // A number, true, false or null.
  size_t start = i;
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
  // An empty scalar, such as a value that starts at a comma, counts as malformed.
  return i == start ? std::string_view::npos : i;
}

class DocumentOps : public ControlOps {
 public:
  explicit DocumentOps(ControlHandler& h) : h_(h) {}

  // Only three types are handled here; any other type is dropped without a reply.
  void Handle(const Request& req) override {
    switch (req.type) {
      case ctl::kAllowlistReplace: return HandleAllowlistReplace(req.payload);
      case ctl::kSharedRequest: return HandleSharedGet(req.payload);
      case ctl::kSharedReplace: return HandleSharedReplace(req.payload);
      default: return;
    }
  }

 private:
  // The hash and error members are left out of the result when they are empty.
  void SendAllowlistAck(bool ok, const std::string& hash, const std::string& error) {
    base::Json j = {{"ok", ok}};
    if (!hash.empty()) j["hash"] = hash;
    if (!error.empty()) j["error"] = error;
    h_.SendControl(ctl::kAllowlistResult, 0, base::Marshal(j));
  }

  void SendSharedAck(const std::string& name, bool ok, const std::string& hash, const std::string& error) {
    base::Json j = {{"name", name}, {"ok", ok}};
    if (!hash.empty()) j["hash"] = hash;
    if (!error.empty()) j["error"] = error;
    h_.SendControl(ctl::kSharedResult, 0, base::Marshal(j));
  }

  void HandleAllowlistReplace(std::string_view payload) {
    if (!h_.AllowlistMgr) return;
    Fields f(payload);
    const std::string base_hash = f.Str("baseHash");
    const std::string text = f.Str("text");
    // A field error is answered at once, and no state frame follows it.
    if (f.Err()) return SendAllowlistAck(false, "", "invalid request: " + f.Err().message());
    auto hash = h_.AllowlistMgr->Replace(base_hash, text);
    if (!hash.ok()) {
      SendAllowlistAck(false, "", hash.error().message());
    } else {
      SendAllowlistAck(true, *hash, "");
    }
    // The state is sent after the replace whether it succeeded or not, so the client always gets
    // the current text and hash.
    h_.SendAllowlistState();
  }

  void HandleSharedGet(std::string_view payload) {
    if (!h_.SharedMgr) return;
    Fields f(payload);
    const std::string name = f.Str("name");
    // A missing or empty name is refused without a state frame, and the refusal echoes the name
    // exactly as it was read.
    if (f.Err() || name.empty()) return SendSharedAck(name, false, "", "invalid request");
    h_.SendSharedState(name);
  }

  void HandleSharedReplace(std::string_view payload) {
    if (!h_.SharedMgr) return;
    Fields f(payload);
    const std::string name = f.Str("name");
    const std::string base_hash = f.Str("baseHash");
    if (f.Err() || name.empty()) {
      return SendSharedAck(name, false, "", "invalid request: " + (f.Err() ? f.Err().message() : std::string()));
    }
    // The body comes from the raw payload and not from Fields, so a value that is not a string
    // keeps its exact JSON text.
    const std::string body = UnwrapBody(payload);
    // The allow-list is checked rule by rule before it is stored.
    auto hash = name == "allowlist" && h_.AllowlistMgr ? h_.AllowlistMgr->Replace(base_hash, body)
                                                         : h_.SharedMgr->Replace(name, base_hash, body);
    if (!hash.ok()) {
      SendSharedAck(name, false, "", hash.error().message());
    } else {
      SendSharedAck(name, true, *hash, "");
    }
    h_.SendSharedState(name);
  }

  ControlHandler& h_;
};

}  // namespace

// Decodes each key with the JSON parser, so an escaped key still matches. A repeated key
// overwrites found, which makes the last one win: in {"body":1,"body":"x"} the result is "x". Bad
// structure anywhere, even after a match, gives nothing.
std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
  size_t i = 0;
  SkipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i++;
  std::optional<std::string_view> found;
  for (;;) {
    SkipSpace(s, i);
    if (i < s.size() && s[i] == '}') return found;
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    size_t key_end = SkipString(s, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    // A key that fails to decode simply does not match; it does not end the scan.
    auto decoded = base::ParseJSON(s.substr(i, key_end - i));
    i = key_end;
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i++;
    SkipSpace(s, i);
    size_t value_end = SkipValue(s, i);
    if (value_end == std::string_view::npos) return std::nullopt;
    if (decoded.ok() && decoded->is_string() && decoded->get<std::string>() == key) {
      found = s.substr(i, value_end - i);
    }
    i = value_end;
    SkipSpace(s, i);
    if (i < s.size() && s[i] == ',') {
      i++;
      continue;
    }
    if (i < s.size() && s[i] == '}') return found;
    return std::nullopt;
  }
}

// {"body":"a\nb"} gives a, a newline, then b; {"body":{"x": 1}} gives {"x": 1} with its spacing
// kept.
std::string UnwrapBody(std::string_view payload) {
  auto raw = RawMember(payload, "body");
  if (!raw || *raw == "null") return "";
  if (!raw->empty() && raw->front() == '"') {
    auto decoded = base::ParseJSON(*raw);
    if (decoded.ok() && decoded->is_string()) return decoded->get<std::string>();
  }
  // A quoted value that fails to decode as a string is returned with its quotes and escapes as
  // sent.
  return std::string(*raw);
}

std::unique_ptr<ControlOps> NewDocumentOps(ControlHandler& handler) { return std::make_unique<DocumentOps>(handler); }

}  // namespace datachannel
