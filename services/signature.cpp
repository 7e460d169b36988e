/*
 * Implements the Ed25519 and base64 helpers on OpenSSL, with each OpenSSL object held by a
 * unique_ptr that frees it. The publisher side generates a key pair, derives a public key from a
 * PEM private key and signs messages. The client side checks the shape of a configured public key
 * and verifies signatures with the raw 32-byte key. Each failure comes back as a failed Status
 * with a message for a person.
 */
#include "services/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>

namespace freshen {
namespace {

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdFree>;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Gives null for an unreadable PEM and also for a well-formed key of another type, such as RSA, so
// callers only have to test for null.
Pkey ReadPrivateKey(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

// Yields an empty string when OpenSSL cannot give exactly 32 raw bytes, which Base64Encode turns
// into empty text.
std::string RawPublicKey(EVP_PKEY* key) {
  unsigned char raw[kPublicKeyBytes];
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != kPublicKeyBytes) return {};
  return std::string(reinterpret_cast<char*>(raw), length);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Base64 takes 4 characters for every 3 bytes, rounded up: a 32-byte key takes 4 × 11 = 44
  // characters, and a 64-byte signature takes 88.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

// Only leading and trailing white space is removed; white space inside the text, or any character
// outside the base64 alphabet, makes it invalid.
bool Base64Decode(std::string_view text, std::string& bytes) {
  text = Trim(text);
  if (text.empty() || text.size() % 4 != 0) return false;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
  }
  std::string out(3 * text.size() / 4, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) return false;
  // EVP_DecodeBlock counts padded positions as zero bytes, so one byte is dropped for each
  // trailing '=': 44 characters ending in one '=' decode to 33 bytes, of which 32 are kept.
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(written) - padding);
  bytes = std::move(out);
  return true;
}

Status GenerateKeyPair(KeyPair& pair) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Status::Fail("cannot generate an Ed25519 key");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The PEM is written without a cipher or passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Status::Fail("cannot encode the private key");
  }
  char* data = nullptr;
  // The memory BIO's bytes are copied out before bio frees them.
  const long length = BIO_get_mem_data(bio.get(), &data);
  pair.privatePem.assign(data, static_cast<size_t>(length));
  pair.publicKeyBase64 = Base64Encode(RawPublicKey(key.get()));
  return Status::Ok();
}

Status PublicKeyOf(const std::string& privatePem, std::string& publicKeyBase64) {
  Pkey key = ReadPrivateKey(privatePem);
  if (!key) return Status::Fail("not an Ed25519 private key in PEM form");
  publicKeyBase64 = Base64Encode(RawPublicKey(key.get()));
  return Status::Ok();
}

Status SignMessage(const std::string& privatePem, std::string_view message, std::string& signatureBase64) {
  Pkey key = ReadPrivateKey(privatePem);
  if (!key) return Status::Fail("not an Ed25519 private key in PEM form");
  MdContext ctx(EVP_MD_CTX_new());
  unsigned char signature[kSignatureBytes];
  size_t length = sizeof signature;
  // Ed25519 signs the whole message, so no digest is named and the one-shot EVP_DigestSign is
  // used.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return Status::Fail("signing failed");
  }
  signatureBase64 = Base64Encode(std::string_view(reinterpret_cast<char*>(signature), length));
  return Status::Ok();
}

Status CheckPublicKey(const std::string& publicKeyBase64) {
  std::string rawKey;
  // Checks only the shape: base64 text that decodes to exactly 32 bytes.
  if (!Base64Decode(publicKeyBase64, rawKey) || rawKey.size() != kPublicKeyBytes) {
    return Status::Fail(
        "the public_key setting is not a base64 Ed25519 public key (the 44 characters that "
        "freshen-publish keygen printed)");
  }
  return Status::Ok();
}

Status VerifySignature(const std::string& publicKeyBase64, std::string_view message, std::string_view signatureBase64) {
  // The key is checked first, so a bad setting is reported as such and not as a bad signature;
  // after this check, the decode below cannot fail.
  if (Status key = CheckPublicKey(publicKeyBase64); !key) return key;
  std::string rawKey;
  Base64Decode(publicKeyBase64, rawKey);
  std::string signature;
  if (!Base64Decode(signatureBase64, signature) || signature.size() != kSignatureBytes) {
    return Status::Fail("the signature is not 64 bytes of base64");
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawKey.data()),
                                       rawKey.size()));
  MdContext ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Status::Fail("cannot set up signature verification");
  }
  // Any result but 1, whether a mismatch or an error, is reported as a signature that does not
  // match.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Status::Fail("the signature does not match the publisher's key");
  }
  return Status::Ok();
}

}  // namespace freshen
