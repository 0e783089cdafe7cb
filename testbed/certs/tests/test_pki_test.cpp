/*
 * Checks the generated certificates by reading the written PEM files back with OpenSSL,
 * independently of the in-memory objects that made them. Each test fills a temporary folder
 * through TestPki::Create, loads files from it and then judges chains with a store holding a
 * single anchor, and subject names by the first entry of the extension. The second test also
 * issues its own leaves from the CA kept in the returned set.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "test_pki.h"
#include "testbed/temp_dir/temp_dir.h"

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Gives null both when the file cannot be opened and when it holds no readable PEM certificate.
X509Ptr Load(const std::filesystem::path& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return X509Ptr(nullptr, X509_free);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return X509Ptr(cert, X509_free);
}

// X509_V_OK when `leaf` chains to `anchor`.
int Verify(X509* leaf, X509* anchor) {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so freeing it below leaves the caller's anchor valid.
  X509_STORE_add_cert(store, anchor);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // The return value is not needed: the context keeps the reason, which is X509_V_OK on success.
  X509_verify_cert(ctx);
  int result = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return result;
}

// Sets firstType to -1 when there is no name at all. When the first name is not a DNS one, its
// type is still reported but the returned string is empty, even if a DNS name follows.
std::string FirstDnsName(X509* cert, int* firstType) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string dns;
  *firstType = -1;
  if (names && sk_GENERAL_NAME_num(names) > 0) {
    GENERAL_NAME* first = sk_GENERAL_NAME_value(names, 0);
    *firstType = first->type;
    if (first->type == GEN_DNS)
      dns.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(first->d.dNSName)),
                 ASN1_STRING_length(first->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  return dns;
}

TEST(TestPki, StandardSetChainsAndNamesAsDocumented) {
  const testbed::TempDir folder("pki-standard");
  testbed::TestPki pki = testbed::TestPki::Create(folder.path());

  auto ca = Load(pki.caCert);
  auto server = Load(pki.serverCert);
  auto selfSigned = Load(pki.selfSignedCert);
  auto wrongHost = Load(pki.wrongHostCert);
  // Stops here on a missing certificate, since the checks below use the pointers unconditionally.
  ASSERT_TRUE(ca && server && selfSigned && wrongHost);

  EXPECT_EQ(Verify(server.get(), ca.get()), X509_V_OK);
  EXPECT_EQ(Verify(wrongHost.get(), ca.get()), X509_V_OK);
  EXPECT_EQ(Verify(selfSigned.get(), selfSigned.get()), X509_V_OK);
  // The counterpart to the passing chains: the CA must not vouch for a certificate it did not
  // issue.
  EXPECT_NE(Verify(selfSigned.get(), ca.get()), X509_V_OK);

  int type = 0;
  EXPECT_EQ(FirstDnsName(server.get(), &type), "localhost");
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(FirstDnsName(selfSigned.get(), &type), "localhost");
  EXPECT_EQ(FirstDnsName(wrongHost.get(), &type), "wrong-host.invalid");
  EXPECT_EQ(std::filesystem::status(pki.serverKey).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

TEST(TestPki, CustomLeavesKeepNameOrderAndValidity) {
  const testbed::TempDir folder("pki-custom");
  const std::filesystem::path& dir = folder.path();
  testbed::TestPki pki = testbed::TestPki::Create(dir);
  using Kind = testbed::SubjectAltName::Kind;

  testbed::TestKeyCert::IssuedBy(pki.ca, {.commonName = "",
                                          .altNames = {{Kind::Ip, "127.0.0.1"}, {Kind::Dns, "localhost"}}})
      .Write(dir / "ip-first.pem", dir / "ip-first.key");
  // Valid from two hours ago until one hour ago, so it is expired whenever the test runs.
  testbed::TestKeyCert::IssuedBy(pki.ca, {.commonName = "localhost", .validFromSeconds = -7200,
                                          .validToSeconds = -3600})
      .Write(dir / "expired.pem", dir / "expired.key");

  auto ca = Load(pki.caCert);
  auto ipFirst = Load(dir / "ip-first.pem");
  auto expired = Load(dir / "expired.pem");
  int type = 0;
  FirstDnsName(ipFirst.get(), &type);
  EXPECT_EQ(type, GEN_IPADD);
  // The last argument -1 starts the search at the first entry; a result of -1 means there is no
  // common name.
  EXPECT_EQ(X509_NAME_get_index_by_NID(X509_get_subject_name(ipFirst.get()), NID_commonName, -1), -1);
  EXPECT_EQ(Verify(expired.get(), ca.get()), X509_V_ERR_CERT_HAS_EXPIRED);
}

}  // namespace
