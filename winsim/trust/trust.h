// Trust verification of signed files (WinVerifyTrust with the generic Authenticode policy, no user
// interface, no revocation checks): the file's Authenticode signature is checked with the host's
// osslsigncode against the machine's trust anchors, a PEM file that the machine profile's
// "trust_anchors" member names (default: the host's certificate bundle). Functions only; safe from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace winsim::trust {

// The answers of the check, as WinVerifyTrust gives them. A refused signature gets the first fault
// found in this order: the chain to an anchor (kCertEExpired when a certificate of it is outside its
// validity period, kCertEUntrustedRoot for any other break), the signer's usage (kCertEWrongUsage when
// its extended key usage leaves out code signing; none at all allows every usage), then the file's
// content (kTrustEBadDigest: it no longer matches what was signed).
inline constexpr std::int32_t kTrustSuccess = 0;
inline constexpr std::int32_t kTrustENoSignature = static_cast<std::int32_t>(0x800B0100);
inline constexpr std::int32_t kTrustEBadDigest = static_cast<std::int32_t>(0x80096010);
inline constexpr std::int32_t kCertEExpired = static_cast<std::int32_t>(0x800B0101);
inline constexpr std::int32_t kCertEUntrustedRoot = static_cast<std::int32_t>(0x800B0109);
inline constexpr std::int32_t kCertEWrongUsage = static_cast<std::int32_t>(0x800B0110);
inline constexpr std::int32_t kTrustESystemError = static_cast<std::int32_t>(0x80096001);
inline constexpr std::int32_t kTrustEFileNotFound = static_cast<std::int32_t>(0x80070002);

// The host path of the trust-anchor file.
std::filesystem::path TrustAnchorsFile();

// Verifies the file at `path` (Windows form or host path). On success `signerCertificateDer`
// (may be null) receives the DER encoding of the certificate that signed it, as the provider's
// signer record holds it.
std::int32_t VerifyFileSignature(std::wstring_view path, std::string* signerCertificateDer);

}  // namespace winsim::trust
