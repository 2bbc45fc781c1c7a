#pragma once
// A certificate for the live view's HTTPS listener, made by the openssl command.

#include <string>

namespace ulmar::testing {

// A self-signed certificate for 127.0.0.1 and its key, written as cert.pem and key.pem in
// dir and valid for days; false when the openssl command failed.
bool makeCertificate(const std::string& dir, int days = 2);

}  // namespace ulmar::testing
