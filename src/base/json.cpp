/*
 * Turns nlohmann ordered_json values into text and back, with typed readers for object members.
 * Marshal and MarshalIndent dump the value and then pass the text through EscapeHTML, while
 * MarshalRaw stops after the dump. ParseJSON runs a depth scan before the parser, and ParseObject
 * builds on ParseJSON. The Get* readers turn absence or a type mismatch into the fallback, while
 * the Read* readers return an Error on a mismatch and leave *out untouched.
 */
#include "base/json.h"

namespace base {
namespace {

std::string EscapeHTML(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9; the i + 2 bound stops a
      // sequence cut short at the end from being read past, and such bytes are copied as they are.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// nlohmann's parser recurses once per nesting level; refuse documents nested
// deeper than any peer sends before they can exhaust the stack.
constexpr int kMaxDepth = 512;

// Counts bracket nesting outside string literals, so brackets inside strings add nothing, and
// stops at the first level past kMaxDepth, e.g. the 513th consecutive "[". Skipping the byte after
// a backslash keeps \" from ending a string.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string Marshal(const Json& value) {
  // Indent -1 gives the compact form; ensure_ascii false leaves non-ASCII as UTF-8, and the
  // replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
  return EscapeHTML(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string MarshalIndent(const Json& value) {
  return EscapeHTML(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::string MarshalRaw(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> ParseJSON(std::string_view text) {
  if (TooDeep(text)) return Error(fmt::format("JSON nested deeper than {} levels", kMaxDepth), "json");
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Parse again with exceptions for a message that names the position.
    try {
      Json ignored = Json::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const std::exception& e) {
      return Error(e.what(), "json");
    }
    return Error("invalid JSON", "json");
  }
  return j;
}

std::string GetString(const Json& obj, std::string_view key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

int64_t GetInt(const Json& obj, std::string_view key, int64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

double GetNumber(const Json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

bool GetBool(const Json& obj, std::string_view key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

namespace {

Error TypeError(const Json& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want);
}

}  // namespace

Error ReadString(const Json& obj, std::string_view key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(*it, key, "string");
  *out = it->get<std::string>();
  return {};
}

Error ReadBool(const Json& obj, std::string_view key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(*it, key, "bool");
  *out = it->get<bool>();
  return {};
}

Error ReadInt(const Json& obj, std::string_view key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // nlohmann keeps integers above INT64_MAX as unsigned; those, and floats such as 1.5, fail with
  // a type error naming int64.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    *out = it->get<int64_t>();
    return {};
  }
  return TypeError(*it, key, "int64");
}

Result<Json> ParseObject(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Errorf("json: cannot unmarshal {} into an object", j->type_name());
  return std::move(*j);
}

}  // namespace base
