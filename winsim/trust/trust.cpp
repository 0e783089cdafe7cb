/*
 * Decides whether a file carries a code signature that leads to a configured trust anchor.
 * VerifyFileSignature has osslsigncode extract the signature, parses it with OpenSSL to find the
 * signer, then runs the tool again for the actual verdict. The tool gives only pass or fail here,
 * so after a refusal the chain and the usage are examined again in this process to choose the
 * error code. Both examinations use the same anchors file, which comes from the profile or else
 * the system bundle.
 */
#include "winsim/trust/trust.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>

#include "winsim/files/scratch_folder.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/paths/state_file.h"
#include "winsim/process/host_tool.h"
#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"

namespace winsim::trust {

namespace {

constexpr char kSignTool[] = "/usr/bin/osslsigncode";
constexpr char kDefaultAnchors[] = "/etc/ssl/certs/ca-certificates.crt";

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the stack but not the certificates in it, because PKCS7_get0_signers hands out
// certificates that still belong to the signature.
struct StackFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); }
};

// Text that cannot be encoded ends up like a path that does not resolve: the caller gets no path
// and answers that the file was not found.
std::optional<std::filesystem::path> HostPath(std::wstring_view path) {
  try {
    return ResolveWindowsPath(WideToUtf8(path));
  } catch (const TextCodecError&) {
    return std::nullopt;
  }
}

// The verification error of the signer's chain to an anchor, the other certificates of the signature
// serving as intermediates; X509_V_OK when it reaches one.
int ChainError(PKCS7* signature, X509* signer, const std::filesystem::path& anchors) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // An anchors file that cannot be loaded counts as a chain error, so RefusalReason reports it as
  // an untrusted root.
  if (!store || X509_STORE_load_file(store.get(), anchors.c_str()) != 1) return X509_V_ERR_UNSPECIFIED;
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
  // Borrowed from the signature and not freed here. These certificates only help to build the
  // chain; trust comes from the store alone.
  STACK_OF(X509)* extra = PKCS7_type_is_signed(signature) ? signature->d.sign->cert : nullptr;
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, extra) != 1) return X509_V_ERR_UNSPECIFIED;
  if (X509_verify_cert(context.get()) == 1) return X509_V_OK;
  const int error = X509_STORE_CTX_get_error(context.get());
  // A failed verification must not look like success, so an error code left at X509_V_OK is
  // replaced.
  return error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
}

// Why the tool refused the signature. Its verdict covers the chain, the signer's usage and the digest
// at once; the first two are checked here, and what is left is the digest.
std::int32_t RefusalReason(PKCS7* signature, X509* signer, const std::filesystem::path& anchors) {
  // The chain is judged before the usage, so an expired certificate that also lacks code signing
  // is reported as expired.
  switch (ChainError(signature, signer, anchors)) {
    case X509_V_OK:
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kCertEExpired;
    default:
      return kCertEUntrustedRoot;
  }
  // All bits set when the certificate has no extended key usage: then it is valid for every usage.
  if ((X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) return kCertEWrongUsage;
  return kTrustEBadDigest;
}

}  // namespace

std::filesystem::path TrustAnchorsFile() {
  const std::optional<std::string> named = profile::Text({"trust_anchors"});
  if (!named) return kDefaultAnchors;
  std::optional<std::filesystem::path> host = ResolveWindowsPath(*named);
  // A configured path that does not resolve gives an empty path, not the default bundle, so a bad
  // setting does not silently widen trust to the system's CAs.
  return host ? *host : std::filesystem::path();
}

std::int32_t VerifyFileSignature(std::wstring_view path, std::string* signerCertificateDer) {
  const std::optional<std::filesystem::path> file = HostPath(path);
  std::error_code ec;
  // With the error_code overload a failing file query does not throw; it just counts as no regular
  // file, as a folder does.
  if (!file || !std::filesystem::is_regular_file(*file, ec)) return kTrustEFileNotFound;

  // Holds the extracted signature and has to stay in scope until that file has been read.
  ScratchFolder scratch("winsim-trust");
  if (scratch.path().empty()) return kTrustESystemError;
  const std::filesystem::path extracted = scratch.path() / "signature.der";
  const HostToolResult extract =
      RunHostTool({kSignTool, "extract-signature", "-in", file->string(), "-out", extracted.string()});
  if (extract.exitCode != 0) return kTrustENoSignature;
  const std::optional<std::string> der = ReadWholeFile(extracted);
  if (!der || der->empty()) return kTrustENoSignature;
  // d2i_PKCS7 moves the pointer it is given past the parsed bytes, hence a separate cursor.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<PKCS7, Pkcs7Free> signature(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der->size())));
  if (!signature || !PKCS7_type_is_signed(signature.get())) return kTrustENoSignature;
  // The signers belong to the signature, which therefore has to outlive them; being declared
  // later, the stack is released first.
  std::unique_ptr<STACK_OF(X509), StackFree> signers(PKCS7_get0_signers(signature.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) < 1) return kTrustENoSignature;
  // Only the first signer is used, both for the reason of a refusal and for the certificate handed
  // back.
  X509* signer = sk_X509_value(signers.get(), 0);

  const std::filesystem::path anchors = TrustAnchorsFile();
  const HostToolResult verify =
      RunHostTool({kSignTool, "verify", "-in", file->string(), "-CAfile", anchors.string()});
  // The tool's exit code alone decides between success and refusal. RefusalReason merely picks the
  // error and has no path that returns success.
  if (verify.exitCode != 0) return RefusalReason(signature.get(), signer, anchors);
  if (signerCertificateDer != nullptr) {
    unsigned char* encoded = nullptr;
    const int length = i2d_X509(signer, &encoded);
    // Returns before the assignment, so the caller's string changes only when the answer is
    // kTrustSuccess.
    if (length <= 0) return kTrustESystemError;
    signerCertificateDer->assign(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    OPENSSL_free(encoded);
  }
  return kTrustSuccess;
}

}  // namespace winsim::trust
