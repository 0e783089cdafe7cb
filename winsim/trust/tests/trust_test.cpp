// The trust check against a test PKI: which fault of a signed package gives which answer, and the
// signer's certificate that a sound signature hands back.
#include "winsim/trust/trust.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

#include "agent_package.h"
#include "test_pki.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/profile/profile.h"

namespace winsim::trust {
namespace {

// Shared by the package build and the later one-byte change, so that both refer to the same stamp.
constexpr std::uint64_t kStamp = 133000000000000001ull;
constexpr long kDay = 24L * 3600;

// The DER form of a PEM certificate, as the check hands back the signer.
std::string Der(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  // Text that does not parse gives an empty string, which cannot match the DER of a real signer.
  if (!cert) return {};
  unsigned char* encoded = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  const int length = i2d_X509(cert.get(), &encoded);
  std::string der(reinterpret_cast<const char*>(encoded), length > 0 ? static_cast<std::size_t>(length) : 0);
  OPENSSL_free(encoded);
  return der;
}

// Gives each test its own machine root and PKI, with that PKI's CA as the configured trust anchor.
// The order of the members matters: the PKI folder lies inside the machine root, so root_ must be
// built before pki_.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // VerifyFileSignature reads its anchors through the profile. Without this entry it would fall
    // back to the host's own CA bundle, where the test CA is not expected.
    ASSERT_EQ(profile::Replace(R"({"trust_anchors": ")" + pki_.caCert.string() + R"("})"), 0u);
  }

  testbed::TempMachineRoot root_;
  testbed::TestPki pki_ = testbed::TestPki::Create(root_.path() / "pki");
};

// A code-signing leaf, valid from `from` to `to` seconds relative to now.
testbed::CertRequest CodeSigning(long from = -3600, long to = 30 * kDay) {
  // By default the validity starts an hour in the past, so the certificate is already valid when
  // the check runs.
  return {.commonName = "Publisher", .validFromSeconds = from, .validToSeconds = to, .extendedKeyUsage = "codeSigning"};
}

TEST_F(TrustTest, EachFaultOfASignatureHasItsOwnAnswer) {
  using testbed::TestKeyCert;
  const TestKeyCert& ca = pki_.ca;
  const TestKeyCert codeSigner = TestKeyCert::IssuedBy(ca, CodeSigning());
  const TestKeyCert anyUsage = TestKeyCert::IssuedBy(ca, {.commonName = "Publisher", .extendedKeyUsage = ""});
  const TestKeyCert serverOnly =
      TestKeyCert::IssuedBy(ca, {.commonName = "Publisher", .extendedKeyUsage = "serverAuth,clientAuth"});
  const TestKeyCert expired = TestKeyCert::IssuedBy(ca, CodeSigning(-2 * kDay, -kDay));
  const TestKeyCert notYetValid = TestKeyCert::IssuedBy(ca, CodeSigning(kDay, 2 * kDay));
  // This CA is never named in the profile, so a leaf it issues is sound in itself but leads to no
  // configured anchor.
  const TestKeyCert otherCa = TestKeyCert::SelfSigned({.commonName = "Other CA", .isCa = true});
  const TestKeyCert untrusted = TestKeyCert::IssuedBy(otherCa, CodeSigning());
  const std::filesystem::path packages = pki_.dir / "packages";
  // Built once; every signed case starts from this same file.
  const std::filesystem::path unsignedPackage = testbed::BuildAgentPackage(packages, "unsigned.msi", kStamp);

  struct Case {
    const char* name;
    const TestKeyCert* signer;  // null: the package stays unsigned
    bool oneByteChanged;        // after signing
    std::int32_t expected;
  } cases[] = {
      {"code signing", &codeSigner, false, kTrustSuccess},
      {"no extended key usage: every usage", &anyUsage, false, kTrustSuccess},
      {"one byte changed", &codeSigner, true, kTrustEBadDigest},
      {"server and client usage only", &serverOnly, false, kCertEWrongUsage},
      {"expired", &expired, false, kCertEExpired},
      {"not yet valid", &notYetValid, false, kCertEExpired},
      {"issuer not an anchor", &untrusted, false, kCertEUntrustedRoot},
      {"unsigned", nullptr, false, kTrustENoSignature},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path package = unsignedPackage;
    if (c.signer != nullptr) {
      package = packages / ("signed" + std::to_string(index++) + ".msi");
      // Writes the signed package to a new path, leaving the unsigned one intact for the later
      // cases and for the unsigned case itself.
      testbed::SignPackage(unsignedPackage, package, *c.signer);
      // The change comes after signing, so the chain and the usage still hold and only the digest
      // is wrong. That is the one path that leads to kTrustEBadDigest.
      if (c.oneByteChanged) testbed::ForgeBuildStampDigit(package, kStamp);
    }
    std::string signer;
    // The signer's certificate is compared for success only, since the other answers leave the
    // string untouched.
    EXPECT_EQ(VerifyFileSignature(package.wstring(), &signer), c.expected);
    if (c.expected == kTrustSuccess) {
      EXPECT_EQ(signer, Der(c.signer->CertPem()));
    }
  }
  // Also shows that a caller who does not want the certificate may pass null.
  EXPECT_EQ(VerifyFileSignature(L"C:\\missing.msi", nullptr), kTrustEFileNotFound);
}

}  // namespace
}  // namespace winsim::trust
