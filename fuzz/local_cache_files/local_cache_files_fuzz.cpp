// The local cache's files in the agent folder after a crash or an edit: the verification state
// (LoadVerificationState), the statistics (LoadVerificationStats, Thrift JSON) and the credentials
// file (CLocalCacheSecureConfig: user name, password decrypted with the device passphrase); the
// first input byte chooses. Checked: a state or statistics file that loads saves and loads back the
// same; a password read has no NUL and encrypts and decrypts back to itself; nothing throws.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/local_cache/verification_files.h"
#include "common/local_cache_config/local_cache_secure_config.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

namespace {

constexpr char kPassphrase[] = "0123456789abcdef0123456789abcdef";

void CheckState() {
  const LocalCache::OptionalVerificationState state = LocalCache::LoadVerificationState();
  if (!state) return;
  const std::string text = LocalCache::SerializeVerificationState(*state);
  FUZZ_CHECK(LocalCache::SaveVerificationState(*state), "a loaded state did not save");
  const LocalCache::OptionalVerificationState again = LocalCache::LoadVerificationState();
  FUZZ_CHECK(again && LocalCache::SerializeVerificationState(*again) == text, "a saved state loads back different");
}

void CheckStats() {
  const LocalCache::OptionalVerificationStats stats = LocalCache::LoadVerificationStats();
  if (!stats) return;
  FUZZ_CHECK(LocalCache::SaveVerificationStats(*stats), "loaded statistics did not save");
  const LocalCache::OptionalVerificationStats again = LocalCache::LoadVerificationStats();
  FUZZ_CHECK(again && *again == *stats, "saved statistics load back different");
}

void CheckCredentials() {
  CLocalCacheSecureConfig config;
  (void)config.GetUserName();
  const std::optional<std::string> password = config.GetPassword(kPassphrase);
  if (!password) return;
  FUZZ_CHECK(password->find('\0') == std::string::npos, "a password holds a NUL");
  const std::optional<std::string> encrypted = EncryptKeyString(*password, kPassphrase);
  FUZZ_CHECK(encrypted && DecryptKeyString(*encrypted, kPassphrase) == *password, "a password does not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      testbed::WriteAll(std::filesystem::path(LocalCache::VerificationStatePath()), bytes);
      CheckState();
      break;
    case 1:
      testbed::WriteAll(std::filesystem::path(LocalCache::VerificationStatsPath()), bytes);
      CheckStats();
      break;
    default:
      testbed::WriteAll(std::filesystem::path(CLocalCacheSecureConfig::GetPath()), bytes);
      CheckCredentials();
      break;
  }
  return 0;
}
