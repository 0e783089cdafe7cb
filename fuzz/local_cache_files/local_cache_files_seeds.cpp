// Seeds of the local cache files target, written by the product's own savers: a verification state
// of two volumes, statistics of a failed run, and credentials stored with the device passphrase; the
// first byte chooses the reader.
#include <filesystem>
#include <string>

#include "agent/local_cache/verification_files.h"
#include "common/local_cache_config/local_cache_secure_config.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  LocalCache::LocalCacheVerificationState state;
  state.system_uuid = "5d0f7a3e-2b1c-4c9a-8e7f-6a5b4c3d2e1f";
  state.verification_start_time_s = 1798000000;
  state.volumes_state.push_back({"a1b2c3d4", L"\\\\?\\Volume{a1b2c3d4-0000-0000-0000-100000000000}\\", 4096, 1024, 900, 880});
  state.volumes_state.push_back({"e5f6a7b8", L"\\\\?\\Volume{e5f6a7b8-0000-0000-0000-100000000000}\\", 12, 12, 0, 0});
  sink.Add("state", std::string(1, '\0').append(LocalCache::SerializeVerificationState(state)));

  rezeze::LocalCacheVerificationStats stats;
  stats.__set_lastVerificationTime(1798000100);
  stats.__set_status(rezeze::LocalCacheVerificationStatus::Fail);
  stats.__set_numberOfMissingBytes(65536);
  stats.__set_errorMessage("missing blocks");
  if (LocalCache::SaveVerificationStats(stats))
    sink.Add("stats",
             std::string("\x01").append(testbed::ReadAll(std::filesystem::path(LocalCache::VerificationStatsPath()))));

  CLocalCacheSecureConfig config;
  if (config.SaveCredentials("backup-user", "s3cret#pass", "0123456789abcdef0123456789abcdef"))
    sink.Add("credentials",
             std::string("\x02").append(testbed::ReadAll(std::filesystem::path(CLocalCacheSecureConfig::GetPath()))));
}
