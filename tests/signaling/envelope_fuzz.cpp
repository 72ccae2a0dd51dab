// Arbitrary portal messages and URLs: parsing never crashes, and a parsed
// envelope marshals back into one that parses to the same fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signaling/envelope.h"
#include "signaling/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = signaling::ParseEnvelope(in);
  if (env.ok()) {
    auto text = signaling::MarshalEnvelope(*env);
    if (!text.ok()) __builtin_trap();
    auto again = signaling::ParseEnvelope(*text);
    if (!again.ok() || again->type != env->type || again->from != env->from || again->to != env->to) __builtin_trap();
    (void)signaling::ParseSDPPayload(env->payload);
    (void)signaling::ParseICEPayload(env->payload);
  }
  (void)signaling::NormalizePortalURL(in);
  (void)signaling::ParseURL(in);
  auto comma = in.find(',');
  (void)signaling::NoProxyMatches(in, in.substr(0, comma == std::string_view::npos ? 0 : comma), "443");
  return 0;
}
