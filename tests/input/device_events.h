// One event of the virtual device as the injector writes it: a 24-byte
// record of 16 zero bytes (the time, left to the kernel), then type, code
// and value at offsets 16, 18 and 20.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace inputtest {

struct Ev {
  uint16_t type;
  uint16_t code;
  int32_t value;
  bool operator==(const Ev&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "(" << e.type << "," << e.code << "," << e.value << ")";
}

// Reads one record, checking its size and its zero time.
inline Ev DecodeEvent(const std::string& rec) {
  EXPECT_EQ(rec.size(), 24u);
  EXPECT_EQ(rec.substr(0, 16), std::string(16, '\0'));
  Ev e{};
  if (rec.size() < 24) return e;
  std::memcpy(&e.type, rec.data() + 16, 2);
  std::memcpy(&e.code, rec.data() + 18, 2);
  std::memcpy(&e.value, rec.data() + 20, 4);
  return e;
}

}  // namespace inputtest
