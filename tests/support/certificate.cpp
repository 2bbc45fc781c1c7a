#include "tests/support/certificate.h"

#include <cstdlib>

namespace ulmar::testing {
namespace {

// dir inside single quotes for the shell.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

bool makeCertificate(const std::string& dir, int days) {
  // A P-256 key: quick to make, and what the clients of every test accept.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days " + std::to_string(days) +
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + quoted(dir + "/key.pem") + " -out " +
      quoted(dir + "/cert.pem") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace ulmar::testing
