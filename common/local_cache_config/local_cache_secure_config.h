// The local cache's credentials: the user name and the encrypted password of a cache on a network
// share, kept in lc_config.cfg beside the executable (settings instance "creds", owner-only, '#'
// kept in values), and the password cipher keyed by the device passphrase. An object opens the
// file once and keeps it; use it from one thread (the backup cycle's, or the management service's).
#pragma once

#include <optional>
#include <string>

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/local_cache_config/secret_text.h"

class CLocalCacheSecureConfig {
 public:
  static std::wstring GetPath();

  // The file's settings instance: made owner-only (created empty when missing) and loaded; null
  // when it cannot be created or loaded.
  CConfigFile* Open();
  // Stores the user name and the password encrypted with `key`; an empty password leaves the stored
  // one as it is. False when the file cannot be opened, the password cannot be encrypted or the
  // rewrite fails.
  bool SaveCredentials(const std::string& userName, const std::string& password, const std::string& key);
  std::optional<std::string> GetUserName();
  // The password decrypted with `key`; none when absent or when it cannot be decrypted.
  std::optional<std::string> GetPassword(const std::string& key);
  // Moves credentials an older layout kept in the secure registration settings (permid.cfg) here.
  // `registrator` is the Registrator (or anything with its LoadSecureConfig(bool) and
  // RemoveLocalCacheCredentials()).
  template <class SecureSettings>
  bool MigrateCredentials(SecureSettings& registrator, const std::string& key);
  // Removes both keys and rewrites the file; false when it cannot be opened or rewritten.
  bool RemoveCredentials();

 private:
  static void LogSecureConfigRemovalFailure();

  CConfigFile* config_ = nullptr;
};

template <class SecureSettings>
bool CLocalCacheSecureConfig::MigrateCredentials(SecureSettings& registrator, const std::string& key) {
  CConfigFile* secure = registrator.LoadSecureConfig(true);
  if (secure == nullptr) return true;
  if (!secure->HasKey(setting::kLocalCacheUserName) && !secure->HasKey(setting::kLocalCachePassword)) return true;
  SecretText password{secure->GetValue(setting::kLocalCachePassword)};
  if (!SaveCredentials(secure->GetValue(setting::kLocalCacheUserName), password.text, key)) return false;
  if (!registrator.RemoveLocalCacheCredentials()) LogSecureConfigRemovalFailure();
  return true;
}

// AES-256 (first 32 bytes of `key`), each 16-byte block on its own, zero padding, standard Base64.
// Empty text gives empty text; a key that is blank, holds a NUL or is shorter than 32 bytes gives
// none (logged).
std::optional<std::string> EncryptKeyString(const std::string& plainText, const std::string& key);
// The inverse; the plain text ends at its first NUL.
std::optional<std::string> DecryptKeyString(const std::string& base64Text, const std::string& key);
