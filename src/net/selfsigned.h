// Generates a self-signed ECDSA P-256 certificate with its key in one PEM file,
// for tests, the demo and the simulator. ECDSA because every request is a new
// TLS connection and a P-256 signature costs about a tenth of an RSA-2048 one.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace kestrova::net {

// Writes certificate then private key to `path` (mode 0600). `names` become
// subjectAltName entries: IP literals as IP addresses, others as DNS names.
Status WriteSelfSignedPem(const std::string& path, const std::vector<std::string>& names);

}  // namespace kestrova::net
