// A text holding a secret (a passphrase, a password, a key slot): its bytes are wiped when it goes.
// Owned by one scope; not for sharing between threads.
#pragma once

#include <openssl/crypto.h>

#include <string>

struct SecretText {
  std::string text;
  ~SecretText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};
