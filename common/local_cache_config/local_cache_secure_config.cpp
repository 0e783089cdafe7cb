/*
 * Keeps a user name and an encrypted password in a settings file readable by its owner, and
 * provides the cipher for that password. The credential methods first go through Open, which
 * secures and loads the file once and then hands back the same settings instance. Saving encrypts
 * and encodes the password before it is stored; reading reverses this with the same key. Changes
 * reach the disk through Sync, whose result becomes the method's own.
 */
#include "common/local_cache_config/local_cache_secure_config.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/restricted_file/restricted_file.h"
#include "common/text/base64.h"
#include "common/text/text_convert.h"
#include "common/util/text_helpers.h"
#include "winsim/files/file_system.h"

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kBlockBytes = 16;

CLogManager& Log() { return CLogManager::GetInstance(); }

// Run before MakeContext, which reads 32 bytes from the key without checking its length. A longer
// key is accepted, but its bytes past the 32nd have no effect on the cipher.
bool IsUsableKey(const std::string& key) {
  // An empty key also ends here, since the search finds no significant character in it.
  if (key.find_first_not_of(kTrimmedWhiteSpace) == std::string::npos) {
    Log().LogWarning(kLogToFile, L"Key values is blank \r\n");
    return false;
  }
  if (key.find('\0') != std::string::npos) {
    Log().LogWarning(kLogToFile, L"Key string has null-terminator in a significant part of the string \r\n");
    return false;
  }
  if (key.size() < kKeyBytes) {
    Log().LogWarning(kLogToFile, L"Key size less than required \r\n");
    return false;
  }
  return true;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// A context for AES-256-ECB under the first 32 bytes of `key` (the caller checked there are 32), without
// the cipher's own padding; null (code in `*error`) on failure.
CipherContext MakeContext(const std::string& key, bool encrypt, int* error) {
  // Owned from the start, so each failure return below frees the context.
  CipherContext context(EVP_CIPHER_CTX_new());
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  if (context == nullptr ||
      EVP_CipherInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, keyBytes, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    *error = -static_cast<int>(ERR_get_error() & 0x7fffffff);
    // An empty OpenSSL error queue gives 0, which would read as success in the log line.
    if (*error == 0) *error = -1;
    return nullptr;
  }
  return context;
}

// Runs whole blocks through the context; false when the cipher fails.
bool RunBlocks(EVP_CIPHER_CTX* context, const std::string& in, std::string& out) {
  // One spare block, because EVP_CipherUpdate may in general write up to a block more than its
  // input. The resize below trims to the bytes really written.
  out.assign(in.size() + kBlockBytes, '\0');
  int written = 0, last = 0;
  auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
  // With padding switched off, EVP_CipherFinal_ex fails if a partial block is left over, so
  // callers must pass a multiple of 16 bytes.
  if (EVP_CipherUpdate(context, outBytes, &written, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(context, outBytes + written, &last) != 1) {
    return false;
  }
  out.resize(static_cast<std::size_t>(written + last));
  return true;
}

}  // namespace

std::optional<std::string> EncryptKeyString(const std::string& plainText, const std::string& key) {
  // Tested before the key, so empty text succeeds even with an unusable key.
  if (plainText.empty()) return std::string();
  if (!IsUsableKey(key)) return std::nullopt;
  int error = 0;
  CipherContext context = MakeContext(key, true, &error);
  if (context == nullptr) {
    Log().LogWarning(kLogToFile, L"Failed to set encrypt key: error %d \r\n", error);
    return std::nullopt;
  }
  SecretText padded{plainText};
  // Rounds up to whole blocks with NULs: 20 bytes become (20 / 16 + 1) * 16 = 32, while 16 bytes
  // stay 16 and gain no padding block.
  if (padded.text.size() % kBlockBytes != 0)
    padded.text.resize((padded.text.size() / kBlockBytes + 1) * kBlockBytes, '\0');
  std::string cipher;
  if (!RunBlocks(context.get(), padded.text, cipher)) return std::nullopt;
  return Base64Encode(cipher);
}

std::optional<std::string> DecryptKeyString(const std::string& base64Text, const std::string& key) {
  if (base64Text.empty()) return std::string();
  // Base64 works in groups of four characters, so three or fewer cannot hold a complete group.
  if (base64Text.size() <= 3) {
    Log().LogWarning(kLogToFile, L"Encrypted string is too short to be valid \r\n");
    return std::nullopt;
  }
  if (!IsUsableKey(key)) return std::nullopt;
  int error = 0;
  CipherContext context = MakeContext(key, false, &error);
  if (context == nullptr) {
    Log().LogWarning(kLogToFile, L"Failed to set decrypt key: error %d \r\n", error);
    return std::nullopt;
  }
  const std::string cipher = Base64Decode(base64Text);
  // Encryption yields at least one whole block, so an empty or uneven result cannot have come from
  // it. This also covers a decoder result with no bytes.
  if (cipher.empty() || cipher.size() % kBlockBytes != 0) {
    Log().LogWarning(kLogToFile, L"Decoded string does not align with AES block size \r\n");
    return std::nullopt;
  }
  // Holds the decrypted bytes until its destructor wipes them, on the failure return too.
  SecretText plain;
  if (!RunBlocks(context.get(), cipher, plain.text)) return std::nullopt;
  // Drops the zero padding. Text that filled its last block has no NUL, so find gives npos and
  // substr keeps it whole.
  return plain.text.substr(0, plain.text.find('\0'));
}

std::wstring CLocalCacheSecureConfig::GetPath() { return GetModuleDirectory() + L"lc_config.cfg"; }

CConfigFile* CLocalCacheSecureConfig::Open() {
  // Later calls skip both the permission step and the load.
  if (config_ != nullptr) return config_;
  const std::wstring path = GetPath();
  winsim::FileStatus status;
  // An existing file has its access list applied again; a missing one is created restricted, so it
  // is never open to others before the credentials are written.
  if (winsim::CurrentFileSystem().Stat(WideToUtf8(path), &status) == 0) {
    (void)ApplyRestrictedDaclToPath(path);  // as before: a file that cannot be re-secured is still used
  } else if (!CreateFileWithRestrictedDacl(path)) {
    return nullptr;
  }
  CConfigFile& config = CConfigFile::GetInstance("creds", "lc_config.cfg");
  // The pointer is kept only after a successful load, so a failed one returns null and the next
  // call tries again.
  if (config.Load(true)) config_ = &config;
  return config_;
}

bool CLocalCacheSecureConfig::SaveCredentials(const std::string& userName, const std::string& password,
                                              const std::string& key) {
  CConfigFile* config = Open();
  if (config == nullptr) {
    Log().LogWarning(kLogToFile, L"Failed to create secure config \r\n");
    return false;
  }
  config->SetValue(setting::kLocalCacheUserName, userName);
  const std::optional<std::string> encrypted = EncryptKeyString(password, key);
  if (!encrypted) return false;
  // Encryption returns empty text only for an empty password. The user name set above is still
  // written, and a stored password is left alone.
  if (encrypted->empty()) {
    Log().LogInfo(kLogToFile, L"Local cache password is empty. Skip it \r\n");
    return config->Sync();
  }
  config->SetValue(setting::kLocalCachePassword, *encrypted);
  return config->Sync();
}

std::optional<std::string> CLocalCacheSecureConfig::GetUserName() {
  CConfigFile* config = Open();
  // No value means the file or the key is missing, which differs from a stored but empty name.
  if (config == nullptr || !config->HasKey(setting::kLocalCacheUserName)) return std::nullopt;
  return config->GetValue(setting::kLocalCacheUserName);
}

std::optional<std::string> CLocalCacheSecureConfig::GetPassword(const std::string& key) {
  CConfigFile* config = Open();
  if (config == nullptr || !config->HasKey(setting::kLocalCachePassword)) return std::nullopt;
  // A stored empty value decrypts to an empty password, not to none.
  return DecryptKeyString(config->GetValue(setting::kLocalCachePassword), key);
}

void CLocalCacheSecureConfig::LogSecureConfigRemovalFailure() {
  Log().LogWarning(kLogToFile, L"Failed to remove data from secure config \r\n");
}

bool CLocalCacheSecureConfig::RemoveCredentials() {
  CConfigFile* config = Open();
  if (config == nullptr) return false;
  config->RemoveValue(setting::kLocalCacheUserName);
  config->RemoveValue(setting::kLocalCachePassword);
  // The removals count as done only if the file is rewritten, so this result must be passed on.
  return config->Sync();
}
