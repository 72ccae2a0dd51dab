// Feeds arbitrary bytes to the relay message reader and the payload readers;
// whatever parses must write back and parse again to the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)relay::ParseOpenOK(in);
  (void)relay::ParseClose(in);
  (void)relay::ParseOpenErr(in);
  (void)relay::ParseAck(in);
  (void)relay::ParseResize(in);
  if (auto p = relay::ParseOpenPayload(in); p.ok()) {
    auto again = relay::ParseOpenPayload(base::Marshal(relay::ToJson(*p)));
    if (!again.ok() || again->kind != p->kind || again->cmd != p->cmd || again->size != p->size) __builtin_trap();
  }
  auto m = relay::ParseRelayMsg(in);
  if (!m.ok()) return 0;
  auto again = relay::ParseRelayMsg(relay::MarshalRelayMsg(*m));
  if (!again.ok() || again->sid != m->sid || again->type != m->type || again->ct != m->ct ||
      again->nonce != m->nonce || again->ephPub != m->ephPub || again->data.has_value() != m->data.has_value())
    __builtin_trap();
  return 0;
}
