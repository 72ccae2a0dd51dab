// Small string helpers shared by every component.
#pragma once

#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The quoted form of log lines and messages ("%q"): double quotes, escapes
// for \a \b \f \n \r \t \v \\ \", \xNN for invalid UTF-8 and other control
// bytes, \uNNNN for non-printable code points.
std::string Quote(std::string_view s);

// Outside text for a log line: ordinary text unchanged, control characters
// escaped (\n, \r, \t, \xNN) so it cannot start a new line.
std::string SafeText(std::string_view s);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values
// past U+10FFFF).
void AppendUTF8(std::string& out, uint32_t cp);
// Writes the UTF-8 form of cp (U+FFFD for a surrogate or a value past
// U+10FFFF) at p, which has room for four bytes; returns the end.
char* PutUTF8(char* p, uint32_t cp);

// Decodes the UTF-8 sequence at s[i] into *cp: its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp);
// The code points of s; every byte that is not valid UTF-8 becomes U+FFFD.
std::u32string DecodeUTF8(std::string_view s);
std::string EncodeUTF8(std::u32string_view cps);

// Unicode white space: tab through carriage return, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(uint32_t cp);
// Length of the white-space character that starts at s[i], or 0.
size_t UnicodeSpaceAt(std::string_view s, size_t i);
// s without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string ValidUTF8(std::string_view s);
// Cuts s to at most max bytes without splitting a UTF-8 character.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// Percent-encoding of a query value (space becomes "+"), of a path segment
// and of URL user information (space becomes "%20").
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
std::string UserInfoEscape(std::string_view s);
// Decodes %XX (and "+" as space when plus_is_space).
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space);
// The parameters of a URL query ("a=1&b=x+y", without the "?"): the first
// value of each name wins; a pair whose name or value does not decode is left
// out.
std::map<std::string, std::string> ParseQuery(std::string_view query);

std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits on runs of white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ToLower(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Base64: standard with padding, and URL-safe without padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view data);
// Accepts URL-safe text without padding ("-" and "_", no "=").
Result<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

// An integer of `bits` bits in any base its prefix names: optional sign,
// 0x/0o/0b/0 prefixes, "_" between digits only with a prefix. Errors read "parse error" or
// "value out of range".
Result<int64_t> ParseInt(std::string_view s, int bits = 64);

// A random version 4 UUID in its 36-character text form.
std::string NewUUID();
// n random bytes from the system's source.
std::string RandomBytes(size_t n);

// The current user's home folder ($HOME; "" when unset).
std::string HomeDir();

}  // namespace base
