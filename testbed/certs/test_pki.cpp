/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files. Make does the
 * work for both kinds: given an issuer it signs with that key, otherwise with the new one. Create
 * needs the CA first, because it signs the server and wrong-host certificates. Failed OpenSSL
 * steps that are checked end in Fail, which throws, and the shared Impl frees what was made so
 * far.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace testbed {

// Both pointers start null and both free functions accept null, so an Impl left half filled by a
// throw is still released correctly.
struct TestKeyCert::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("test pki: ") + what); }

// OpenSSL reports failure as 0 or a negative number, so only positive results pass.
void Check(int ok, const char* what) {
  if (ok <= 0) Fail(what);
}

// The void pointer lets one routine serve certificates and keys; each caller's lambda casts it
// back to the type it passed.
std::string ToPem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) Fail("BIO_new");
  if (write(bio, object) <= 0) {
    BIO_free(bio);
    Fail("PEM write");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string text(data, static_cast<size_t>(len));
  BIO_free(bio);
  return text;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject, from which values such as "hash" and "keyid:always" are
  // computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) Fail("X509V3_EXT_conf_nid");
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so this one is freed, and before Check can throw.
  X509_EXTENSION_free(ext);
  Check(ok, "X509_add_ext");
}

std::shared_ptr<TestKeyCert::Impl> Make(const CertRequest& request, const TestKeyCert::Impl* issuer) {
  auto made = std::make_shared<TestKeyCert::Impl>();
  made->key = EVP_EC_gen("P-256");
  if (!made->key) Fail("EVP_EC_gen");
  made->cert = X509_new();
  if (!made->cert) Fail("X509_new");
  X509* cert = made->cert;
  // The field counts from zero: 2 means version 3, the version that has extensions.
  Check(X509_set_version(cert, 2), "X509_set_version");
  // Atomic, so parallel calls get different numbers. The clock part separates runs: a time ending
  // in 12345 with counter 1 gives 12345001.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + static_cast<long>(time(nullptr)) % 100000 * 1000);
  // Both limits are seconds from now, so a negative end gives a certificate that has already
  // expired.
  X509_gmtime_adj(X509_getm_notBefore(cert), request.validFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), request.validToSeconds);
  Check(X509_set_pubkey(cert, made->key), "X509_set_pubkey");

  // This is the certificate's own name object, so the entries added below change the certificate
  // directly.
  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Voduzo test"), -1, -1, 0),
        "subject O");
  if (!request.commonName.empty())
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(request.commonName.c_str()),
                                     -1, -1, 0),
          "subject CN");
  // A self-signed certificate is its own issuer, which is why its subject has to be complete
  // before it is copied as the issuer name.
  X509* issuerCert = issuer ? issuer->cert : cert;
  Check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)), "X509_set_issuer_name");

  if (request.isCa) {
    AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (!request.extendedKeyUsage.empty())
      AddExtension(cert, issuerCert, NID_ext_key_usage, request.extendedKeyUsage);
  }
  // Every certificate gets this identifier, because "keyid:always" below reads it from the issuer
  // and fails without one.
  AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) AddExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!request.altNames.empty()) {
    std::string san;
    for (const auto& alt : request.altNames) {
      // Joins the names with commas, as in "DNS:a,DNS:b".
      if (!san.empty()) san += ",";
      san += (alt.kind == SubjectAltName::Kind::Dns ? "DNS:" : "IP:") + alt.value;
    }
    AddExtension(cert, issuerCert, NID_subject_alt_name, san);
  }
  EVP_PKEY* signer = issuer ? issuer->key : made->key;
  // Signing comes last, as the signature covers all fields and extensions; a later change would
  // make it invalid.
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) Fail("X509_sign");
  return made;
}

}  // namespace

TestKeyCert TestKeyCert::SelfSigned(const CertRequest& request) {
  TestKeyCert made;
  made.impl_ = Make(request, nullptr);
  return made;
}

TestKeyCert TestKeyCert::IssuedBy(const TestKeyCert& issuer, const CertRequest& request) {
  // A default-made TestKeyCert holds no key or certificate and so cannot sign.
  if (!issuer.impl_) Fail("issuer is empty");
  TestKeyCert made;
  made.impl_ = Make(request, issuer.impl_.get());
  return made;
}

std::string TestKeyCert::CertPem() const {
  return ToPem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, impl_->cert);
}

std::string TestKeyCert::KeyPem() const {
  return ToPem(
      [](BIO* b, void* o) {
        // No cipher is given, so the key is written unencrypted; Write therefore passes mode 0600
        // for it.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      impl_->key);
}

void TestKeyCert::Write(const std::filesystem::path& certFile, const std::filesystem::path& keyFile) const {
  auto write = [](const std::filesystem::path& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the text, so a full disk shows in the check that follows.
    out.close();
    if (!out) Fail("cannot write a certificate file");
    ::chmod(path.c_str(), mode);
  };
  write(certFile, CertPem(), 0644);
  write(keyFile, KeyPem(), 0600);
}

TestPki TestPki::Create(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestPki pki;
  pki.dir = dir;
  pki.ca = TestKeyCert::SelfSigned({.commonName = "Voduzo test CA", .isCa = true});
  pki.caCert = dir / "ca.pem";
  pki.caKey = dir / "ca.key";
  pki.ca.Write(pki.caCert, pki.caKey);

  const SubjectAltName localhost{SubjectAltName::Kind::Dns, "localhost"};
  pki.serverCert = dir / "server.pem";
  pki.serverKey = dir / "server.key";
  // The good case: signed by the CA and naming "localhost".
  TestKeyCert::IssuedBy(pki.ca, {.commonName = "localhost", .altNames = {localhost}})
      .Write(pki.serverCert, pki.serverKey);

  pki.selfSignedCert = dir / "self-signed.pem";
  pki.selfSignedKey = dir / "self-signed.key";
  // The name is right but the CA did not sign it, so a client that trusts only ca.pem refuses it
  // for its issuer.
  TestKeyCert::SelfSigned({.commonName = "localhost", .altNames = {localhost}})
      .Write(pki.selfSignedCert, pki.selfSignedKey);

  pki.wrongHostCert = dir / "wrong-host.pem";
  pki.wrongHostKey = dir / "wrong-host.key";
  // The reverse case: the CA's signature holds, and only the check of the host name can fail.
  TestKeyCert::IssuedBy(pki.ca, {.commonName = "wrong-host.invalid",
                                 .altNames = {{SubjectAltName::Kind::Dns, "wrong-host.invalid"}}})
      .Write(pki.wrongHostCert, pki.wrongHostKey);
  return pki;
}

}  // namespace testbed
