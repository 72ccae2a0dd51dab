#include "relay/message.h"

#include <cstring>
#include <limits>
#include <optional>

#include "base/strings.h"

namespace relay {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

// Printable ASCII that JSON and our writer (which escapes <, > and &) leave
// as it is: base64 text, stream types. Data messages are mostly one long
// base64 text, so sixteen bytes are tested at a time, without a branch until
// the end.
bool PlainText(std::string_view s) {
  using Bytes16 = uint8_t __attribute__((vector_size(16)));
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0;
  Bytes16 bad = {};
  for (; i + 16 <= s.size(); i += 16) {
    Bytes16 x;
    std::memcpy(&x, p + i, 16);
    // A lane is all ones where a comparison holds.
    bad |= (Bytes16)((x < 0x20) | (x > 0x7e) | (x == '"') | (x == '\\') | (x == '<') | (x == '>') | (x == '&'));
  }
  uint64_t halves[2];
  std::memcpy(halves, &bad, 16);
  if (halves[0] | halves[1]) return false;
  for (; i < s.size(); ++i) {
    unsigned char c = p[i];
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// The messages as peers write them (compact, every value a plain string but
// the stream id) are read without building a document: a data message is
// mostly one long base64 string. Anything else takes the general reader.
std::optional<RelayMsg> ParseFlat(std::string_view in) {
  if (in.size() < 2 || in.front() != '{' || in.back() != '}') return std::nullopt;
  RelayMsg m;
  unsigned seen = 0;
  size_t i = 1;
  const size_t end = in.size() - 1;
  if (i == end) return std::nullopt;
  auto quoted = [&](std::string_view* out) {
    if (i >= end || in[i] != '"') return false;
    size_t close = in.find('"', i + 1);
    if (close == std::string_view::npos || close >= end) return false;
    std::string_view v = in.substr(i + 1, close - i - 1);
    if (!PlainText(v)) return false;
    *out = v;
    i = close + 1;
    return true;
  };
  for (;;) {
    std::string_view key, value;
    if (!quoted(&key) || i >= end || in[i] != ':') return std::nullopt;
    ++i;
    unsigned bit;
    if (key == "sid") {
      bit = 1;
      size_t start = i;
      while (i < end && in[i] >= '0' && in[i] <= '9') ++i;
      size_t n = i - start;
      if (n == 0 || n > 5 || (n > 1 && in[start] == '0')) return std::nullopt;
      uint32_t sid = 0;
      for (size_t k = start; k < i; ++k) sid = sid * 10 + static_cast<uint32_t>(in[k] - '0');
      if (sid > 65535) return std::nullopt;
      m.sid = static_cast<uint16_t>(sid);
    } else {
      if (!quoted(&value)) return std::nullopt;
      if (key == "type") {
        bit = 2;
        m.type = value;
      } else if (key == "ephPub") {
        bit = 4;
        m.ephPub = value;
      } else if (key == "nonce") {
        bit = 8;
        m.nonce = value;
      } else if (key == "ct") {
        bit = 16;
        m.ct = value;
      } else if (key == "data") {
        bit = 32;
        m.data = base::Json(std::string(value));
      } else {
        return std::nullopt;
      }
    }
    if (seen & bit) return std::nullopt;
    seen |= bit;
    if (i == end) break;
    if (in[i] != ',') return std::nullopt;
    ++i;
  }
  if (!(seen & 1)) return std::nullopt;
  return m;
}

}  // namespace

const base::Json* Member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const base::Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) {
      found = &it.value();
      break;
    }
    if (!found && EqualFold(it.key(), key)) found = &it.value();
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

std::string StringMember(const base::Json& obj, std::string_view key, bool* ok) {
  const base::Json* v = Member(obj, key);
  if (!v) return "";
  if (!v->is_string()) {
    *ok = false;
    return "";
  }
  return v->get<std::string>();
}

int64_t IntMember(const base::Json& obj, std::string_view key, bool* ok, int64_t min, int64_t max) {
  const base::Json* v = Member(obj, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) {
      *ok = false;
      return 0;
    }
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < min || i > max) {
      *ok = false;
      return 0;
    }
    return i;
  }
  *ok = false;
  return 0;
}

bool BoolMember(const base::Json& obj, std::string_view key, bool* ok) {
  const base::Json* v = Member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) {
    *ok = false;
    return false;
  }
  return v->get<bool>();
}

std::vector<std::string> StringListMember(const base::Json& obj, std::string_view key, bool* ok) {
  const base::Json* v = Member(obj, key);
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) {
    *ok = false;
    return out;
  }
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      *ok = false;
      return {};
    }
  }
  return out;
}

base::Result<RelayMsg> ParseRelayMsg(std::string_view bytes) {
  if (auto flat = ParseFlat(bytes)) return std::move(*flat);
  auto j = base::ParseObject(bytes);
  if (!j.ok()) return j.error();
  bool ok = true;
  RelayMsg m;
  m.sid = static_cast<uint16_t>(IntMember(*j, "sid", &ok, 0, 65535));
  if (!ok) return base::Error("sid is not a stream id from 0 to 65535");
  m.type = StringMember(*j, "type", &ok);
  m.ephPub = StringMember(*j, "ephPub", &ok);
  m.nonce = StringMember(*j, "nonce", &ok);
  m.ct = StringMember(*j, "ct", &ok);
  if (!ok) return base::Error("a member has the wrong type");
  // "data" is kept as raw JSON; a literal null is a present, empty payload.
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.key() == "data") {
      m.data = it.value();
      break;
    }
    if (!m.data && EqualFold(it.key(), "data")) m.data = it.value();
  }
  return m;
}

std::string MarshalRelayMsg(const RelayMsg& m) {
  // The usual message, written directly: the same bytes the document
  // writer gives for plain text.
  const std::string* data = m.data && m.data->is_string() ? m.data->get_ptr<const std::string*>() : nullptr;
  if ((!m.data || data) && PlainText(m.type) && PlainText(m.ephPub) && PlainText(m.nonce) && PlainText(m.ct) &&
      (!data || PlainText(*data))) {
    std::string out;
    out.reserve(64 + m.type.size() + m.ephPub.size() + m.nonce.size() + m.ct.size() + (data ? data->size() : 0));
    out += "{\"sid\":" + std::to_string(m.sid) + ",\"type\":\"";
    out += m.type;
    out += '"';
    auto add = [&out](const char* key, const std::string& v) {
      if (v.empty()) return;
      out += ",\"";
      out += key;
      out += "\":\"";
      out += v;
      out += '"';
    };
    add("ephPub", m.ephPub);
    add("nonce", m.nonce);
    add("ct", m.ct);
    if (data) {
      out += ",\"data\":\"";
      out += *data;
      out += '"';
    }
    out += '}';
    return out;
  }
  base::Json j = base::Json::object();
  j["sid"] = m.sid;
  j["type"] = m.type;
  if (!m.ephPub.empty()) j["ephPub"] = m.ephPub;
  if (!m.nonce.empty()) j["nonce"] = m.nonce;
  if (!m.ct.empty()) j["ct"] = m.ct;
  if (m.data) j["data"] = *m.data;
  return base::Marshal(j);
}

base::Json ToJson(const OpenPayload& p) {
  base::Json j = base::Json::object();
  j["kind"] = p.kind;
  if (p.cols) j["cols"] = p.cols;
  if (p.rows) j["rows"] = p.rows;
  if (!p.cmd.empty()) j["cmd"] = p.cmd;
  if (p.tty) j["tty"] = true;
  if (!p.path.empty()) j["path"] = p.path;
  if (!p.name.empty()) j["name"] = p.name;
  if (p.size) j["size"] = p.size;
  if (p.mode) j["mode"] = p.mode;
  if (p.dir) j["dir"] = true;
  return j;
}

base::Result<OpenPayload> ParseOpenPayload(std::string_view bytes) {
  auto j = base::ParseObject(bytes);
  if (!j.ok()) return j.error();
  bool ok = true;
  OpenPayload p;
  p.kind = StringMember(*j, "kind", &ok);
  p.cols = IntMember(*j, "cols", &ok, kMinI64, kMaxI64);
  p.rows = IntMember(*j, "rows", &ok, kMinI64, kMaxI64);
  p.cmd = StringListMember(*j, "cmd", &ok);
  p.tty = BoolMember(*j, "tty", &ok);
  p.path = StringMember(*j, "path", &ok);
  p.name = StringMember(*j, "name", &ok);
  p.size = IntMember(*j, "size", &ok, kMinI64, kMaxI64);
  p.mode = static_cast<uint32_t>(IntMember(*j, "mode", &ok, 0, 0xFFFFFFFFLL));
  p.dir = BoolMember(*j, "dir", &ok);
  if (!ok) return base::Error("a member has the wrong type");
  return p;
}

base::Json ToJson(const OpenOKPayload& p) {
  base::Json j = base::Json::object();
  j["kind"] = p.kind;
  if (p.size) j["size"] = p.size;
  if (p.mode) j["mode"] = p.mode;
  if (p.dir) j["dir"] = true;
  return j;
}

OpenOKPayload ParseOpenOK(std::string_view bytes) {
  auto j = base::ParseObject(bytes);
  if (!j.ok()) return {};
  bool ok = true;
  OpenOKPayload p;
  p.kind = StringMember(*j, "kind", &ok);
  p.size = IntMember(*j, "size", &ok, kMinI64, kMaxI64);
  p.mode = static_cast<uint32_t>(IntMember(*j, "mode", &ok, 0, 0xFFFFFFFFLL));
  p.dir = BoolMember(*j, "dir", &ok);
  return ok ? p : OpenOKPayload{};
}

std::string MarshalClose(const ClosePayload& p) {
  base::Json j = base::Json::object();
  j["code"] = p.code;
  if (!p.error.empty()) j["error"] = p.error;
  return base::Marshal(j);
}

ClosePayload ParseClose(std::string_view bytes) {
  auto j = base::ParseObject(bytes);
  if (!j.ok()) return {};
  bool ok = true;
  ClosePayload p;
  p.code = IntMember(*j, "code", &ok, kMinI64, kMaxI64);
  p.error = StringMember(*j, "error", &ok);
  return ok ? p : ClosePayload{};
}

std::string MarshalOpenErr(std::string_view text) {
  base::Json j = base::Json::object();
  j["error"] = std::string(text);
  return base::Marshal(j);
}

std::string ParseOpenErr(std::string_view bytes) {
  auto j = base::ParseObject(bytes);
  if (!j.ok()) return "";
  bool ok = true;
  std::string text = StringMember(*j, "error", &ok);
  return ok ? text : "";
}

std::string MarshalAck(int64_t bytes) {
  base::Json j = base::Json::object();
  j["bytes"] = bytes;
  return base::Marshal(j);
}

std::optional<int64_t> ParseAck(std::string_view bytes) {
  auto j = base::ParseObject(bytes);
  if (!j.ok()) return std::nullopt;
  bool ok = true;
  int64_t n = IntMember(*j, "bytes", &ok, kMinI64, kMaxI64);
  if (!ok) return std::nullopt;
  return n;
}

std::string MarshalResize(int64_t cols, int64_t rows) {
  base::Json j = base::Json::object();
  j["cols"] = cols;
  j["rows"] = rows;
  return base::Marshal(j);
}

std::optional<std::pair<int64_t, int64_t>> ParseResize(std::string_view bytes) {
  auto j = base::ParseObject(bytes);
  if (!j.ok()) return std::nullopt;
  bool ok = true;
  int64_t c = IntMember(*j, "cols", &ok, kMinI64, kMaxI64);
  int64_t r = IntMember(*j, "rows", &ok, kMinI64, kMaxI64);
  if (!ok) return std::nullopt;
  return std::make_pair(c, r);
}

}  // namespace relay
