// The program's one JSON writer and reader. Keys keep their insertion order
// (nlohmann ordered_json), invalid UTF-8 in strings becomes U+FFFD, and "<",
// ">", "&", U+2028 and U+2029 are written as \u escapes, byte for byte as the
// peers' own encoders write them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Compact form, no trailing newline.
std::string Marshal(const Json& value);
// Indented by two spaces, as data files are written (no trailing newline).
std::string MarshalIndent(const Json& value);
// Compact form without the HTML escapes (for peers that compare raw text).
std::string MarshalRaw(const Json& value);

// Parses one JSON document; the error text names the position.
Result<Json> ParseJSON(std::string_view text);

// Reads a member with a default when absent or of another type. Never throws.
std::string GetString(const Json& obj, std::string_view key, std::string fallback = {});
int64_t GetInt(const Json& obj, std::string_view key, int64_t fallback = 0);
double GetNumber(const Json& obj, std::string_view key, double fallback = 0);
bool GetBool(const Json& obj, std::string_view key, bool fallback = false);

// Strict readers of an optional member: absent or null leaves *out as it is;
// a member of another type is an error ("json: cannot unmarshal number into
// field name of type string"). Integers must fit int64.
Error ReadString(const Json& obj, std::string_view key, std::string* out);
Error ReadBool(const Json& obj, std::string_view key, bool* out);
Error ReadInt(const Json& obj, std::string_view key, int64_t* out);
// Parses one JSON document that must be an object ("json: cannot unmarshal
// array into an object" otherwise).
Result<Json> ParseObject(std::string_view text);

}  // namespace base
