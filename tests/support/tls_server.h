#pragma once
// TLS for tests: a throwaway certificate authority and a certificate for
// 127.0.0.1 that it signed, made in memory when a test runs (no key is ever
// written anywhere), and an https server on 127.0.0.1 that presents it.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <thread>

namespace freshen::testing {

class TestAuthority {
 public:
  TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's certificate as PEM, for a CA file.
  std::string CertificatePem() const;
  // Writes the certificate into `folder` under its subject hash ("1a2b3c4d.0"),
  // as a CA folder needs it.
  void WriteHashedInto(const std::string& folder) const;

  X509* ServerCertificate() const { return serverCertificate_.get(); }
  EVP_PKEY* ServerKey() const { return serverKey_.get(); }

 private:
  struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct FreeCertificate {
    void operator()(X509* certificate) const { X509_free(certificate); }
  };
  std::unique_ptr<EVP_PKEY, FreeKey> authorityKey_;
  std::unique_ptr<X509, FreeCertificate> authorityCertificate_;
  std::unique_ptr<EVP_PKEY, FreeKey> serverKey_;
  std::unique_ptr<X509, FreeCertificate> serverCertificate_;
};

// Answers every GET with one fixed body.
class TlsTestServer {
 public:
  TlsTestServer(const TestAuthority& authority, std::string body);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // "https://127.0.0.1:PORT/"
  std::string Url() const;

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace freshen::testing
