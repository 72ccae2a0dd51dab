// A request object's fields read one by one, in the order asked, so a failed
// request can still echo what was read before the failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace datachannel {

// Keeps only the first error. Once err_ is set, every later read returns its zero value, and a
// parse failure or a non-object payload sets err_ before any read.
class Fields {
 public:
  explicit Fields(std::string_view payload) {
    auto parsed = base::ParseJSON(payload);
    if (!parsed) {
      err_ = parsed.error();
    } else if (!parsed->is_object()) {
      err_ = base::Error("request is not a JSON object");
    } else {
      obj_ = std::move(*parsed);
    }
  }
  std::string Str(const char* key) {
    if (err_) return {};
    auto it = obj_.find(key);
    // An absent or null field gives an empty result and is not an error.
    if (it == obj_.end() || it->is_null()) return {};
    if (!it->is_string()) {
      Fail(key, "string");
      return {};
    }
    return it->get<std::string>();
  }
  int64_t Int(const char* key) {
    if (err_) return 0;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return 0;
    // Only integer JSON numbers pass, so 1.0 fails with "expected integer".
    if (!it->is_number_integer()) {
      Fail(key, "integer");
      return 0;
    }
    return it->get<int64_t>();
  }
  bool Bool(const char* key) {
    if (err_) return false;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      Fail(key, "boolean");
      return false;
    }
    return it->get<bool>();
  }
  const base::Error& Err() const { return err_; }

 private:
  // The message names the field and the kind it expected, for example "field name: expected
  // string".
  void Fail(const char* key, const char* want) { err_ = base::Errorf("field {}: expected {}", key, want); }
  base::Json obj_;
  base::Error err_;
};

}  // namespace datachannel
