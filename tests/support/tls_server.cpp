/*
 * Builds a two-level chain in memory. A self-signed P-256 authority signs the certificate of a
 * second P-256 key, which is named for 127.0.0.1. TestAuthority owns all four objects, and its
 * deleters free them. Tests give the authority's PEM, or a folder holding it under its hashed
 * name, to the client as trust. TlsTestServer presents the server pair on a loopback port and
 * serves GETs on its own thread until it is destroyed.
 */
#include "tests/support/tls_server.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace freshen::testing {
namespace {

// Turns every OpenSSL failure below into an exception that names the step or the extension value,
// for example "test certificate: X509_sign".
void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names both issuer and subject, so values such as "keyid" and "hash" are worked out
// from the right certificate. The built extension is freed once it has been added.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Require(extension != nullptr, value);
  Require(X509_add_ext(certificate, extension, -1) == 1, value);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by `issuerKey`; self-signed
// when `issuer` is null.
X509* MakeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey) {
  X509* certificate = X509_new();
  Require(certificate != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below need.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Valid from an hour ago until a day ahead. A client clock that runs a little behind still
  // accepts it, and a test run does not outlast it.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // For a self-signed certificate, the subject name added just above also serves as the issuer
  // name. That is why the CN has to be added before this line.
  X509* signer = issuer ? issuer : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  AddExtension(certificate, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    AddExtension(certificate, signer, NID_authority_key_identifier, "keyid");
    AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1");
  } else {
    // The authority may sign certificates and CRLs, but it gets no server usage.
    AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signs with issuerKey. For the self-signed authority this is its own key; for the leaf it is
  // the authority's key.
  Require(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

}  // namespace

// Members are built in declaration order, and this list follows that order. Each certificate needs
// its key made first, and the server certificate also needs the authority's certificate and key.
// Serials 1 and 2 tell the two certificates apart.
TestAuthority::TestAuthority()
    : authorityKey_(EVP_EC_gen("P-256")),
      authorityCertificate_(
          MakeCertificate(authorityKey_.get(), "freshen test authority", 1, nullptr, authorityKey_.get())),
      serverKey_(EVP_EC_gen("P-256")),
      serverCertificate_(
          MakeCertificate(serverKey_.get(), "127.0.0.1", 2, authorityCertificate_.get(), authorityKey_.get())) {}

// The memory BIO's data is not NUL-terminated, so the string is built from the length
// BIO_get_mem_data returns.
std::string TestAuthority::CertificatePem() const {
  BIO* memory = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(memory, authorityCertificate_.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(memory);
  return pem;
}

void TestAuthority::WriteHashedInto(const std::string& folder) const {
  char name[16];
  // Eight hex digits plus ".0" and the NUL take 11 of the 16 bytes. Writing the same authority
  // again overwrites the same file name.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(authorityCertificate_.get()));
  std::ofstream(folder + "/" + name) << CertificatePem();
}

// Throws when the server is not valid (the certificate or key failed to load) or when no loopback
// port could be bound. The body is moved into the handler, which answers every GET path with it.
TlsTestServer::TlsTestServer(const TestAuthority& authority, std::string body)
    : server_(authority.ServerCertificate(), authority.ServerKey()) {
  if (!server_.is_valid()) throw std::runtime_error("cannot set up the TLS test server");
  server_.Get(".*", [body = std::move(body)](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "application/octet-stream");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  // Listening runs on a thread of its own. The loop below waits until the server reports that it
  // is running before the constructor returns.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

// stop() ends listen_after_bind, and only after that can the thread be joined.
TlsTestServer::~TlsTestServer() {
  server_.stop();
  thread_.join();
}

// Uses the address that the certificate's subjectAltName holds, so the client's host check passes.
std::string TlsTestServer::Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace freshen::testing
