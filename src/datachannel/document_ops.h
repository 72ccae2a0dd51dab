// The documents group of a control channel: allow-list replaces (0x69, answered
// 0x6a then 0x68) and shared-document requests (0x71 → 0x72) and replaces
// (0x73, answered 0x74 then 0x72). A replace of "allowlist" through 0x73
// goes through the allow-list's checked replace when that slot is set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datachannel/ops.h"

namespace datachannel {

// The `documents` factory of ControlOpsFactories.
std::unique_ptr<ControlOps> NewDocumentOps(ControlHandler& handler);

// The bytes stored for a 0x73 body: absent or null → empty; a JSON string →
// its decoded text; any other value → its JSON text exactly as sent.
std::string UnwrapBody(std::string_view payload);

// The raw text of a top-level member of a JSON object (the last one when the
// key repeats); nothing when the text is not an object or lacks the key.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);

}  // namespace datachannel
