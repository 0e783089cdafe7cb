/*
 * Assignment wipes the old password before taking the new one; the self-test keeps that wipe from
 * destroying the source.
 */
#include "primitives/secret.h"

#include <openssl/crypto.h>

namespace rerid::util {

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) {
    wipe();
    text_ = o.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    wipe();
    // Copied, so the bytes stay in o for its wipe.
    text_ = o.text_;
    o.wipe();
  }
  return *this;
}

void SecretString::wipe() noexcept {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

}  // namespace rerid::util
