/*
 * Prepares a clean drive D: and configuration for a test, opens stores on it with fixed settings,
 * and puts a recorder between the store and the library. A test usually writes its settings with
 * Config, installs the recorder with Record and then calls OpenStore, so that the opening calls
 * are recorded too. Keys and blocks come from seeded generators, so the same number gives the same
 * bytes in every run.
 */
#include "local_cache_test_support.h"

#include <fstream>
#include <random>

#include "testbed/files/whole_file.h"
#include "winsim/shares/net_shares.h"

namespace lc_test {

const ReridApi& RealLibrary() {
  // A failed load is kept as well: its loadError stays in the table, which is why tests assert on
  // it before they use the library.
  static const ReridApi api = LoadReridApi(RERID_LIBRARY);
  return api;
}

LocalCache::BlockKey KeyOf(std::uint32_t n) {
  LocalCache::BlockKey key{};
  // The multiplier is odd, so modulo 2^32 two different n cannot share a seed; n = 0 gives seed 1.
  std::mt19937 generator(n * 2654435761u + 1);
  for (auto& byte : key) byte = static_cast<std::uint8_t>(generator());
  return key;
}

std::vector<std::uint8_t> BlockOf(std::uint32_t n, std::size_t size) {
  std::vector<std::uint8_t> block(size);
  std::mt19937 generator(n + 7);
  // Half random, half a repeated byte: compressible like real data, different per block.
  for (std::size_t i = 0; i < size; ++i) block[i] = i < size / 2 ? static_cast<std::uint8_t>(generator()) : n & 0xff;
  return block;
}

void LocalCacheTest::SetUp() {
  ConnTest::SetUp();
  // Must come before DriveD() is created, since "drives" is among the removed folders. A name that
  // does not exist is no error for remove_all.
  for (const char* name : {"lc_config.cfg", "drives", "net", "etw"}) std::filesystem::remove_all(Folder() / name);
  std::filesystem::create_directories(DriveD());
  winsim::ClearNetShares();
  testbed::EnableAgentEvents();
}

void LocalCacheTest::TearDown() {
  recorder_.reset();
  ConnTest::TearDown();
}

CConfigFile& LocalCacheTest::Config(const std::string& lines) {
  testbed::WriteAll(Folder() / "rezeze.cfg", "[Config]\r\n" + lines);
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  // Load is called on each use because the instance may still hold the lines of an earlier call.
  config.Load();
  return config;
}

std::filesystem::path LocalCacheTest::DriveD() { return Folder() / "drives" / "d"; }

std::unique_ptr<LocalCache::LocalCacheRerid> LocalCacheTest::OpenStore(CConfigFile& config, const std::string& path,
                                                                       std::uint32_t batchSize, std::uint32_t retries,
                                                                       std::uint32_t waitSeconds) {
  LocalCacheStoreSettings settings;
  settings.path = path;
  settings.config = &config;
  settings.passphrase = kPassphrase;
  settings.compression = "snappy";
  settings.writerId = kSystemId;
  settings.batchSize = batchSize;
  settings.freshnessSeconds = 86400;
  settings.retryNumber = retries;
  settings.retryWaitSeconds = waitSeconds;
  return OpenLocalCache(settings);
}

RecordingRerid& LocalCacheTest::Record(const ReridApi& target) {
  // The old recorder is gone before the new one is made and installed. A reference from an earlier
  // Record call dangles from here on.
  recorder_.reset();
  recorder_ = std::make_unique<RecordingRerid>(target);
  recorder_->Install();
  return *recorder_;
}

}  // namespace lc_test
