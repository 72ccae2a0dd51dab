// JSON text kept as it came: values passed through a peer unchanged (an id, a
// tool input) keep their numbers, member order and escapes byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// The compact form of one JSON document: white space outside strings is
// dropped, everything else stays as written. nullopt when the text is not
// exactly one valid JSON value.
std::optional<std::string> CompactRaw(std::string_view text);

// The members of a JSON object as (decoded key, compact raw value), in their
// order (a repeated key appears twice). nullopt when the text is not a valid
// JSON object.
std::optional<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view text);

// The last value of `key` among the members, or nullptr.
const std::string* FindRawMember(const std::vector<std::pair<std::string, std::string>>& members,
                                 std::string_view key);

}  // namespace base
