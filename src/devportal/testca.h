// A throw-away certificate authority for tests: a CA and a server certificate
// for 127.0.0.1, ::1 and localhost, made with the openssl command.
#pragma once

#include <string>

#include "base/error.h"

namespace devportal {

struct TestCA {
  std::string ca_cert;      // PEM: trust this
  std::string server_cert;  // PEM: the server's certificate
  std::string server_key;   // PEM: its key
};

// Writes the files into `dir` (which must exist).
base::Result<TestCA> MakeTestCA(const std::string& dir);

}  // namespace devportal
