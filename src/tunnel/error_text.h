// A Boost error as it reads inside the tunnel's messages: its text with a
// lower-case first letter ("connection refused").
#pragma once

#include <boost/system/error_code.hpp>
#include <cctype>
#include <string>

namespace tunnel {

inline std::string ErrText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace tunnel
