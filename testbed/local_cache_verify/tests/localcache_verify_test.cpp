// localcache-verify as a child process in an agent folder of its own (librerid.so beside it) on a
// machine root with an NTFS fixture: the hash file holds the BLAKE3 digest of every used block of
// the image, the store all of them but K; the missing-blocks file must hold exactly those K blocks
// and python3-thrift must read the statistics file.
#include <blake3.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/local_cache/local_cache_setup.h"
#include "agent/local_cache/tests/stats_decoder.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/process/run_command.h"
#include "winsim/module/module.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSystem[] = "6f1c1a9e-2b1c-4c3d-9e4f-0000000c0c33";
constexpr char kPassphrase[] = "a-device-passphrase-of-more-than-32-bytes";


TEST(LocalCacheVerifyTest, WritesExactlyTheMissingBlocksAndStatisticsThatPythonThriftReads) {
  testbed::TempMachineRoot root;
  const testbed::NtfsFixture volume = testbed::InstallNtfsFixture("ntfs-c4k", root.path());
  const fs::path agent = root.path() / "agent";
  fs::create_directories(agent);
  for (const fs::path& file : {fs::path(LOCALCACHE_VERIFY), fs::path(RERID_LIBRARY)})
    fs::copy_file(file, agent / file.filename());
  fs::create_directories(root.path() / "drives" / "d");
  testbed::WriteAll(agent / "rezeze.cfg", "[Config]\r\nLOCAL_CACHE_PATH=D:\\lc\r\n");
  testbed::WriteAll(agent / "passphrase.txt", std::string(kPassphrase) + "\n");

  // The used blocks, from ntfscat's $Bitmap, and their digests from the image's bytes.
  const testbed::disk_tools::NtfsInfo info = testbed::disk_tools::Ntfsinfo(volume.image);
  const std::optional<std::string> bitmap = testbed::disk_tools::NtfsCat(volume.image, "$Bitmap");
  ASSERT_TRUE(bitmap);
  std::set<std::uint64_t> used;
  for (std::uint64_t c = 0; c < info.clusters && c / 8 < bitmap->size(); ++c)
    if ((static_cast<unsigned char>((*bitmap)[c / 8]) >> (c % 8)) & 1) used.insert(c * info.clusterSize / 65536);
  ASSERT_GT(used.size(), 10u);
  const std::string image = testbed::ReadAll(volume.image);
  const std::uint64_t blocks = (image.size() + 65535) / 65536;
  std::string hashes(blocks * 32, '\0');
  std::vector<std::pair<LocalCache::BlockKey, std::string>> records;
  for (std::uint64_t b : used) {
    std::string data = image.substr(b * 65536, 65536);
    data.resize(65536, '\0');
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data.data(), data.size());
    LocalCache::BlockKey key;
    blake3_hasher_finalize(&hasher, key.data(), key.size());
    hashes.replace(b * 32, 32, reinterpret_cast<const char*>(key.data()), 32);
    records.emplace_back(key, data);
  }
  testbed::WriteAll(agent / "volume_hash.bin", hashes);

  // The store, written by this process as the system's writer, without K of the blocks: three whose
  // bytes no other used block repeats (a repeated block is held under its one digest).
  std::map<LocalCache::BlockKey, int> uses;
  for (const auto& record : records) ++uses[record.first];
  std::vector<std::uint64_t> unique;
  {
    std::size_t i = 0;
    for (std::uint64_t b : used)
      if (uses[records[i++].first] == 1) unique.push_back(b);
  }
  ASSERT_GE(unique.size(), 3u);
  const std::set<std::uint64_t> left = {unique.front(), unique[unique.size() / 2], unique.back()};
  winsim::SetExecutableFolderForTesting(agent.string());
  CLogManager::GetInstance().SelectChannel(kChannelAgent);
  CLogManager::GetInstance().EnableFileLog();
  {
    CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
    LocalCacheStoreSettings settings;
    settings.path = "D:\\lc";
    settings.config = &config;
    settings.passphrase = kPassphrase;
    settings.compression = "snappy";
    settings.writerId = kSystem;
    auto store = OpenLocalCache(settings);
    ASSERT_NE(store, nullptr) << testbed::ReadAll(agent / "rezeze.log");
    std::size_t i = 0;
    for (std::uint64_t b : used) {
      const auto& [key, data] = records[i++];
      if (left.count(b)) continue;
      ASSERT_TRUE(store->Write(key, reinterpret_cast<const std::uint8_t*>(data.data()), 65536));
    }
    ASSERT_TRUE(store->Close());
  }

  const fs::path err = agent / "stderr.txt";
  const std::string name = std::string(volume.volumeName.begin(), volume.volumeName.end());
  const testbed::CommandResult run = testbed::RunCommand(
      "timeout 300 '" + (agent / "localcache-verify").string() + "' --volume '" + name + "' --hash '" +
      (agent / "volume_hash.bin").string() + "' --system " + kSystem + " --passphrase-file '" +
      (agent / "passphrase.txt").string() + "' 2>'" + err.string() + "'");
  ASSERT_EQ(run.exitCode, 0) << testbed::ReadAll(err) << testbed::ReadAll(agent / "local_cache_verification.log");
  const std::string key = name.substr(name.find('{') + 1, 36);
  std::string underscored = key;
  for (char& c : underscored)
    if (c == '-') c = '_';
  const fs::path missingFile = agent / (std::string(kSystem) + "_" + underscored + "_local_cache_missing_blocks.bin");
  const fs::path statsFile = agent / "local_cache_verification_stats.json";
  EXPECT_EQ(run.out, "missing blocks: " + missingFile.string() + " (" + std::to_string(left.size() * 65536) +
                         " bytes of " + std::to_string(used.size() * 65536) + " used)\nstatistics: " +
                         statsFile.string() + "\n");

  CChunkBitmap missing(0, false);
  ASSERT_TRUE(missing.Load(missingFile.wstring()));
  std::set<std::uint64_t> found;
  missing.ForEachSet([&](std::int64_t b) { found.insert(static_cast<std::uint64_t>(b)); });
  EXPECT_EQ(found, left);

  const std::string decoded = lc_test::DecodeStatsFile(statsFile);
  EXPECT_NE(decoded.find("\nstatus=2\nnumberOfUsedBytes=" + std::to_string(used.size() * 65536) +
                         "\nnumberOfMissingBytes=" + std::to_string(left.size() * 65536) + "\n"),
            std::string::npos)
      << decoded;
  EXPECT_NE(decoded.find("\nlastSuccessfulVerificationTime=0\n"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("\nerrorMessage=\ninternalErrorDetails=\n"), std::string::npos) << decoded;

  // The agent's own hash file of the volume is read in place and never replaced: given as --hash it
  // serves as it is; with another file given, the run is refused and the agent's file stays.
  const fs::path own = agent / (std::string(kSystem) + "_" + underscored + "_hash.bin");
  EXPECT_FALSE(fs::exists(fs::symlink_status(own)));  // the first run's stand-in name is gone
  testbed::WriteAll(own, hashes);
  auto verify = [&](const fs::path& hash) {
    return testbed::RunCommand("timeout 300 '" + (agent / "localcache-verify").string() + "' --volume '" + name +
                               "' --hash '" + hash.string() + "' --system " + kSystem + " --passphrase-file '" +
                               (agent / "passphrase.txt").string() + "' 2>'" + err.string() + "'");
  };
  EXPECT_EQ(verify(own).exitCode, 0) << testbed::ReadAll(err);
  EXPECT_EQ(testbed::ReadAll(own), hashes);
  testbed::WriteAll(agent / "volume_hash.bin", std::string(hashes.size(), '\x5a'));
  EXPECT_EQ(verify(agent / "volume_hash.bin").exitCode, 1);
  const std::string refused = testbed::ReadAll(err);
  EXPECT_EQ(refused.rfind("localcache-verify: the agent's hash file ", 0), 0u) << refused;
  EXPECT_NE(refused.find(own.filename().string() + " is there already and is not replaced (give it as --hash)\n"),
            std::string::npos)
      << refused;
  EXPECT_EQ(testbed::ReadAll(own), hashes);
}

}  // namespace
