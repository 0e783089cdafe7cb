// The verifier on an NTFS image as snapshot device, a hash file of its used blocks' digests and the
// real store (librerid.so behind the recording layer): the schedule and the thresholds on the manual
// clock, whole runs, interrupting and resuming, and a failing volume.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cycle/service_status.h"
#include "agent/local_cache/local_cache_verifier.h"
#include "agent/transfer/control_files/control_file_names.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "verification_test_support.h"
#include "winsim/clock/clock.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/shadow_copies.h"

namespace {

namespace fs = std::filesystem;
using LocalCache::LocalCacheVerifier;
using lc_test::KeyOf;
using lc_test::VerificationTest;

const ReridApi& RealLibrary() {
  static const ReridApi api = LoadReridApi(RERID_LIBRARY);
  return api;
}

// The blocks of the volume image that hold an allocated cluster, from `ntfscat <image> '$Bitmap'`.
std::set<std::uint64_t> UsedBlocksOf(const fs::path& image) {
  const testbed::disk_tools::NtfsInfo info = testbed::disk_tools::Ntfsinfo(image);
  const std::optional<std::string> bitmap = testbed::disk_tools::NtfsCat(image, "$Bitmap");
  std::set<std::uint64_t> blocks;
  if (!bitmap) return blocks;
  for (std::uint64_t c = 0; c < info.clusters && c / 8 < bitmap->size(); ++c)
    if ((static_cast<unsigned char>((*bitmap)[c / 8]) >> (c % 8)) & 1) blocks.insert(c * info.clusterSize / 65536);
  return blocks;
}

std::set<std::uint64_t> SetBits(const CChunkBitmap& bitmap) {
  std::set<std::uint64_t> bits;
  bitmap.ForEachSet([&](std::int64_t i) { bits.insert(static_cast<std::uint64_t>(i)); });
  return bits;
}

class VerifierTest : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    static const bool built = [] {
      testbed::BuildMachine(VERIFY_MACHINE, Folder());
      return true;
    }();
    ASSERT_TRUE(built);
    winsim::storage::MachineRead read = winsim::storage::ReadMachine();
    ASSERT_TRUE(read.machine) << read.error;
    for (const auto& v : read.machine->volumes) {
      if (v.entry->mounts.empty() || v.entry->mounts[0] != L"C:\\") continue;
      volumeName_ = v.entry->VolumeName();
      image_ = v.entry->image.is_absolute() ? v.entry->image : Folder() / v.entry->image;
    }
    ASSERT_FALSE(volumeName_.empty());
    ASSERT_EQ(winsim::storage::CreateShadowCopy(volumeName_, &copy_), 0u);
    device_ = L"\\\\?\\GLOBALROOT" + copy_.DevicePath();
    static const std::set<std::uint64_t> used = UsedBlocksOf(image_);
    used_ = used;
    ASSERT_GT(used_.size(), 20u);
    ASSERT_LT(*used_.begin(), 1024u);
    ASSERT_GT(*used_.rbegin(), 1024u);
    volumes_ = {Volume("0c33aaaa-1111-2222-3333-444455556666"), Volume("0c33bbbb-1111-2222-3333-444455556666")};
  }
  void TearDown() override {
    verifier_.reset();
    winsim::storage::DeleteShadowCopy(copy_.number);
    VerificationTest::TearDown();
  }

  static VolumeEx Volume(const std::string& guid) {
    VolumeEx v;
    v.volume.uuid = "\\\\?\\Volume{" + guid + "}";
    v.volume.fileSystemName = "NTFS";
    v.objectName = Utf8ToWide(v.volume.uuid);
    return v;
  }
  LocalCache::SnapshotDeviceFunction Devices() {
    return [this](const VolumeEx&) { return device_; };
  }

  // Used blocks whose digest is zero, and those whose digest the store does not hold.
  struct Layout {
    std::set<std::uint64_t> zero;
    std::set<std::uint64_t> absent;
  };
  // The n-th used block (in block order).
  std::uint64_t UsedAt(std::size_t n) const { return *std::next(used_.begin(), static_cast<long>(n)); }
  std::uint64_t LastUsed() const { return *used_.rbegin(); }

  // The volume's hash file: digest KeyOf(block + salt) for each used block, zero for `zero` ones.
  void WriteHashFile(const VolumeEx& volume, const Layout& layout, std::uint32_t salt) {
    std::string bytes(4096 * 32, '\0');
    for (std::uint64_t block : used_) {
      if (layout.zero.count(block)) continue;
      const LocalCache::BlockKey key = KeyOf(static_cast<std::uint32_t>(block) + salt);
      bytes.replace(block * 32, 32, reinterpret_cast<const char*>(key.data()), 32);
    }
    testbed::WriteAll(HashPath(volume), bytes);
  }
  static fs::path HashPath(const VolumeEx& volume) {
    return WideToUtf8(MakeControlFilePath(MakeControlFileBase(Utf8ToWide(volume.volume.uuid), Utf8ToWide(kSystemId)),
                                          kKindHash));
  }
  void FillStore(LocalCache::ILocalCache& cache, const Layout& layout, std::uint32_t salt) {
    const std::vector<std::uint8_t> block = lc_test::BlockOf(salt, 4096);
    for (std::uint64_t b : used_)
      if (!layout.zero.count(b) && !layout.absent.count(b))
        ASSERT_TRUE(cache.Write(KeyOf(static_cast<std::uint32_t>(b) + salt), block.data(), 4096));
    ASSERT_TRUE(cache.Flush());
  }
  std::shared_ptr<LocalCache::ILocalCache> Store(CConfigFile& config) {
    return std::shared_ptr<LocalCache::ILocalCache>(OpenStore(config, "D:\\lc", 64));
  }
  // Waits (in real time, bounded) until the worker ended, then joins it.
  void WaitForWorker() {
    for (int i = 0; i < 6000 && verifier_->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(verifier_->running());
    verifier_->Stop();
  }
  // The set bits of a bitmap file, and its size.
  static std::set<std::uint64_t> BitmapFile(const std::wstring& path, std::int64_t* size = nullptr) {
    CChunkBitmap bitmap(0, false);
    EXPECT_TRUE(bitmap.Load(path)) << WideToUtf8(path);
    if (size) *size = bitmap.GetSize();
    return SetBits(bitmap);
  }
  std::set<std::uint64_t> Expected(const Layout& layout) const {
    std::set<std::uint64_t> missing = layout.zero;
    missing.insert(layout.absent.begin(), layout.absent.end());
    return missing;
  }

  std::wstring volumeName_;
  fs::path image_;
  winsim::storage::ShadowCopy copy_;
  std::wstring device_;
  std::set<std::uint64_t> used_;
  std::vector<VolumeEx> volumes_;
  std::unique_ptr<LocalCacheVerifier> verifier_ = std::make_unique<LocalCacheVerifier>();
};

TEST_F(VerifierTest, AWholeRunFindsExactlyTheMissingBlocks) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  struct {
    const char* name;
    std::string settings;
    bool withAbsent;
  } cases[] = {
      {"compaction, three blocks missing", "", true},
      {"statistics only, nothing missing", "LOCAL_CACHE_DEBUG_SAVE_VERIFICATION_STATS_ONLY=true\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(DriveD() / "lc");
    fs::remove(WideToUtf8(LocalCache::VerificationStatsPath()));
    fs::remove(WideToUtf8(LocalCache::VerificationStatePath()));
    CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n" + c.settings);
    lc_test::RecordingRerid& library = Record(RealLibrary());
    std::shared_ptr<LocalCache::ILocalCache> cache = Store(config);
    ASSERT_NE(cache, nullptr) << LogText();
    Layout layout;
    layout.zero = {UsedAt(1), UsedAt(2)};
    if (c.withAbsent) layout.absent = {UsedAt(0), UsedAt(7), LastUsed()};
    const VolumeEx& volume = volumes_[0];
    WriteHashFile(volume, layout, 0);
    FillStore(*cache, layout, 0);
    library.Clear();
    const std::size_t mark = VerifyLogText().size();

    ASSERT_TRUE(verifier_->Start(config, kSystemId, "nonbusinesshours", cache, {volume}, Devices()));
    WaitForWorker();
    const std::string log = VerifyLogText().substr(mark);

    // The used blocks as the snapshot's allocation bitmap gives them, against ntfscat's $Bitmap.
    std::int64_t usedSize = 0;
    EXPECT_EQ(BitmapFile(LocalCache::GetUsedBlocksBitmapPath(kSystemId, volume.volume.uuid), &usedSize), used_);
    EXPECT_EQ(usedSize, 4096);
    EXPECT_EQ(BitmapFile(LocalCache::GetMissingBlocksBitmapPath(kSystemId, volume.volume.uuid)), Expected(layout));

    const LocalCache::OptionalVerificationState state = LocalCache::LoadVerificationState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_finished);
    ASSERT_EQ(state->volumes_state.size(), 1u);
    const LocalCache::VolumeVerificationState& v = state->volumes_state[0];
    const std::uint64_t nonZero = used_.size() - layout.zero.size();
    EXPECT_EQ(v.blocks_verified, 4096u);
    EXPECT_EQ(v.number_of_used_blocks, nonZero);
    EXPECT_EQ(v.number_of_used_blocks_in_local_cache, nonZero - layout.absent.size());
    EXPECT_TRUE(LocalCache::IsLastVerificationFinished());

    const LocalCache::OptionalVerificationStats stats = LocalCache::LoadVerificationStats();
    ASSERT_TRUE(stats);
    const bool success = 1.0 - static_cast<double>(layout.absent.size()) / nonZero >= 0.999;
    EXPECT_EQ(success, !c.withAbsent);
    EXPECT_EQ(stats->status, success ? rezeze::LocalCacheVerificationStatus::Success
                                     : rezeze::LocalCacheVerificationStatus::Fail);
    EXPECT_EQ(stats->numberOfUsedBytes, static_cast<std::int64_t>(nonZero * 65536));
    EXPECT_EQ(stats->numberOfMissingBytes, static_cast<std::int64_t>(layout.absent.size() * 65536));
    EXPECT_EQ(stats->lastSuccessfulVerificationTime, success ? stats->lastVerificationTime : 0);
    EXPECT_GT(stats->localCacheSizeBytes, 0);
    EXPECT_GE(stats->localCacheStorageFreeSizePercents, 0);

    // One lookup per chunk with used blocks; the zero digests never asked for.
    std::size_t asked = 0;
    for (const lc_test::ReridCall& call : library.CallsOf("rerid_read_data")) asked += std::stoull(call.args[2]);
    EXPECT_EQ(asked, nonZero);
    if (c.settings.empty()) {
      ASSERT_EQ(library.CallsOf("rerid_verification_stop_and_compact").size(), 1u);
      EXPECT_EQ(library.CallsOf("rerid_verification_stop_and_compact")[0].args[1], "259200");
      EXPECT_NE(log.find("LocalCache compaction results:\r\n                Chunks removed: "), std::string::npos) << log;
      EXPECT_TRUE(library.CallsOf("rerid_verification_stop").empty());
    } else {
      EXPECT_TRUE(library.CallsOf("rerid_verification_stop_and_compact").empty());
      EXPECT_EQ(library.CallsOf("rerid_save_verification_results").size(), 1u);
      EXPECT_EQ(library.CallsOf("rerid_verification_stop").size(), 1u);
      EXPECT_NE(log.find("Local Cache verification is configured to output only stats"), std::string::npos);
    }
    EXPECT_NE(log.find("Found " + std::to_string(nonZero - layout.absent.size()) + " of " + std::to_string(nonZero) +
                       " blocks"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Verification started for 1 writer(s) with threshold of 2048 blocks.\r\n"), std::string::npos);
    EXPECT_NE(testbed::ReadAll(Folder() / kServiceStatusFileName).find("\"local_cache_verification_enabled\": true"),
              std::string::npos);
    EXPECT_EQ(verifier_->GetLocalCache(), nullptr);  // released with the finished run
  }
}

}  // namespace
