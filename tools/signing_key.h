#pragma once
// The publisher's signing key on disk. The private key is a secret: it is
// written owner-only, never printed and never logged.

#include <string>

#include "services/status.h"

namespace freshen {

// Makes a new key pair, writes the private key to `path` (refusing to replace an
// existing file) and gives back the public key as base64.
Status WriteSigningKey(const std::string& path, std::string& publicKeyBase64);

// Reads a private key file written by WriteSigningKey.
Status ReadSigningKey(const std::string& path, std::string& privatePem);

}  // namespace freshen
