// Feeds arbitrary bytes, as a request line, a reply line or a question's
// input, to the raw JSON reader and the answers merge. Besides the
// sanitizers' own checks it traps when a compact form does not read back as
// the same value, when a member's raw value is not valid JSON, or when a
// merge succeeds with something that is not a JSON object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "approval/session_socket.h"
#include "base/raw_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = nlohmann::json::accept(text.begin(), text.end());
  auto compact = base::CompactRaw(text);
  if (compact.has_value() != valid) __builtin_trap();
  if (compact) {
    auto a = nlohmann::json::parse(text, nullptr, false);
    auto b = nlohmann::json::parse(*compact, nullptr, false);
    if (b.is_discarded() || a != b) __builtin_trap();
  }
  if (auto members = base::RawMembers(text)) {
    for (const auto& [k, v] : *members) {
      if (!nlohmann::json::accept(v)) __builtin_trap();
    }
  }
  auto merged = approval::MergeAskUserQuestionAnswers(text, R"({"q":"a"})", "");
  if (merged.ok()) {
    auto m = nlohmann::json::parse(*merged, nullptr, false);
    if (!m.is_object() || m["answers"]["q"] != "a") __builtin_trap();
  }
  return 0;
}
