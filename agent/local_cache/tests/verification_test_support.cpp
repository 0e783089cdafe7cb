/*
 * Gives each verification test a folder without leftover files and remembers where its part of the
 * shared log begins, so that SetUp must run before VerifyLogText.
 */
#include "verification_test_support.h"

#include "agent/local_cache/verification_files.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"

namespace lc_test {

void VerificationTest::RemoveStoreAndVerificationFiles() const {
  std::filesystem::remove_all(DriveD() / "lc");
  std::filesystem::remove(WideToUtf8(LocalCache::VerificationStatsPath()));
  std::filesystem::remove(WideToUtf8(LocalCache::VerificationStatePath()));
}

void VerificationTest::SetUp() {
  LocalCacheTest::SetUp();
  // The agent's working directory is its folder (the status file is named relative to it).
  std::filesystem::current_path(Folder());
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
    const std::string name = entry.path().filename().string();
    // rfind at position 0 is a prefix test. The log's own name, local_cache_verification.log, does
    // not match the first prefix, so it stays.
    if (name.rfind("local_cache_verification_st", 0) == 0 || name.rfind(kSystemId, 0) == 0 ||
        name == "service_status.json")
      std::filesystem::remove(entry.path());
  }
  const std::filesystem::path log = WideToUtf8(LocalCache::VerificationLog().fileName());
  // The logger lives as long as the process, so its file is measured here and not deleted.
  logStart_ = std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
}

std::string VerificationTest::VerifyLogText() const {
  const std::string all = testbed::ReadAll(WideToUtf8(LocalCache::VerificationLog().fileName()));
  // A log shorter than the mark is returned whole.
  return logStart_ <= all.size() ? all.substr(logStart_) : all;
}

}  // namespace lc_test
