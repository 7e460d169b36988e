#pragma once
// Ed25519 signatures over releases (OpenSSL). Keys travel as base64: the public
// key as its 32 raw bytes, the private key file as PEM (PKCS#8).

#include <string>
#include <string_view>

#include "services/status.h"

namespace freshen {

std::string Base64Encode(std::string_view bytes);
// Empty optional-like result: returns false when `text` is not valid base64.
bool Base64Decode(std::string_view text, std::string& bytes);

struct KeyPair {
  std::string privatePem;       // PKCS#8 PEM; a secret, never logged
  std::string publicKeyBase64;  // what the client's `public_key` setting holds
};

Status GenerateKeyPair(KeyPair& pair);

// Signs `message` with the PEM private key; `signatureBase64` gets 64 bytes as base64.
Status SignMessage(const std::string& privatePem, std::string_view message, std::string& signatureBase64);

// The public key of a PEM private key, as base64.
Status PublicKeyOf(const std::string& privatePem, std::string& publicKeyBase64);

// Whether `publicKeyBase64` is a public key as keygen prints it: 32 bytes of base64.
Status CheckPublicKey(const std::string& publicKeyBase64);

// Checks a base64 signature (surrounding white space ignored) of `message`.
Status VerifySignature(const std::string& publicKeyBase64, std::string_view message, std::string_view signatureBase64);

}  // namespace freshen
