// Test certificates made at test time with OpenSSL: a CA and leaf certificates with chosen subject
// names, validity and issuer. Values own their key and certificate; they are copyable (the OpenSSL
// objects are reference counted) and safe to read from several threads once made.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testbed {

struct SubjectAltName {
  enum class Kind { Dns, Ip };
  Kind kind;
  std::string value;  // a DNS name, or an IPv4/IPv6 address in text form
};

struct CertRequest {
  std::string commonName{};                // empty: the subject has no common name
  std::vector<SubjectAltName> altNames{};  // written in this order
  long validFromSeconds = -3600;          // relative to now
  long validToSeconds = 30L * 24 * 3600;  // relative to now; negative gives an expired certificate
  bool isCa = false;
  std::string extendedKeyUsage = "serverAuth,clientAuth";  // leaves only; empty gives none
};

class TestKeyCert {
 public:
  // P-256 key, SHA-256 signature; throws std::runtime_error when OpenSSL fails.
  static TestKeyCert SelfSigned(const CertRequest& request);
  static TestKeyCert IssuedBy(const TestKeyCert& issuer, const CertRequest& request);

  std::string CertPem() const;
  std::string KeyPem() const;
  // Writes the PEM files (the key file with mode 0600).
  void Write(const std::filesystem::path& certFile, const std::filesystem::path& keyFile) const;

  struct Impl;  // the OpenSSL key and certificate

 private:
  std::shared_ptr<Impl> impl_;
};

// The standard set under one folder:
//   ca.pem / ca.key                 the test CA
//   server.pem / server.key         issued by the CA; CN and first (only) subject name DNS "localhost"
//   self-signed.pem / self-signed.key   self-signed, DNS "localhost" (trust it by its own file)
//   wrong-host.pem / wrong-host.key issued by the CA for DNS "wrong-host.invalid"
// `ca` is kept so a test can issue more leaves (IP before DNS, wildcards, expired, ...).
struct TestPki {
  static TestPki Create(const std::filesystem::path& dir);

  std::filesystem::path dir;
  std::filesystem::path caCert, caKey;
  std::filesystem::path serverCert, serverKey;
  std::filesystem::path selfSignedCert, selfSignedKey;
  std::filesystem::path wrongHostCert, wrongHostKey;
  TestKeyCert ca;
};

}  // namespace testbed
