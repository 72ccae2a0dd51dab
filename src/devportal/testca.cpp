/*
 * Builds a short-lived test CA by running the openssl command three times: a self-signed CA, then
 * a server key with a signing request, then the CA signing that request with an extension file.
 * Each step reads files that earlier steps wrote, so the steps run in order and the first failure
 * is returned. Files already written stay in dir.
 */
#include "devportal/testca.h"

#include "base/files.h"
#include "base/process.h"

namespace devportal {
namespace {

// Runs openssl with the given arguments, capturing stdout and stderr, with a 60-second limit. A
// nonzero exit becomes an error naming the subcommand and carrying stderr.
base::Error Openssl(const std::vector<std::string>& args) {
  base::SpawnOptions so;
  so.argv = {"openssl"};
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.stdout_mode = base::StdioMode::kPipe;
  so.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(so, std::chrono::seconds(60));
  if (!r.ok()) return r.error();
  if (r->exit_code != 0) return base::Errorf("openssl {}: exit {}: {}", args[0], r->exit_code, r->err);
  return {};
}

}  // namespace

base::Result<TestCA> MakeTestCA(const std::string& dir) {
  TestCA ca{base::JoinPath(dir, "ca.pem"), base::JoinPath(dir, "server.pem"), base::JoinPath(dir, "server.key")};
  std::string ca_key = base::JoinPath(dir, "ca.key"), csr = base::JoinPath(dir, "server.csr"),
              ext = base::JoinPath(dir, "server.ext");
  if (auto err = Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                          ca_key, "-out", ca.ca_cert, "-days", "2", "-subj", "/CN=quorvane test CA"})) {
    return err;
  }
  if (auto err = Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                          ca.server_key, "-out", csr, "-subj", "/CN=localhost"})) {
    return err;
  }
  // The extension file marks the signed certificate as a non-CA server certificate for the
  // loopback addresses and localhost. It is applied through -extfile below.
  if (auto err = base::WriteFileAtomic(ext,
                                       "basicConstraints=CA:FALSE\n"
                                       "keyUsage=digitalSignature,keyEncipherment\n"
                                       "extendedKeyUsage=serverAuth\n"
                                       "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n",
                                       0644)) {
    return err;
  }
  // -CAcreateserial lets openssl create the serial-number file it needs for a CA that has not
  // signed anything yet.
  if (auto err = Openssl({"x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
                          ca.server_cert, "-days", "2", "-extfile", ext})) {
    return err;
  }
  return ca;
}

}  // namespace devportal
