// The verifier on an NTFS image as snapshot device, a hash file of its used blocks' digests and the
// real store (librerid.so behind the recording layer): the schedule and the thresholds on the manual
// clock, whole runs, interrupting and resuming, and a failing volume.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/local_cache/local_cache_verifier.h"
#include "agent/local_cache/tests/local_cache_test_support.h"
#include "agent/status/service_status.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "verification_test_support.h"
#include "winsim/clock/clock.h"
#include "winsim/files/faulty_file_system.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/shadow_copies.h"

namespace {

namespace fs = std::filesystem;
using LocalCache::LocalCacheVerifier;
using lc_test::KeyOf;
using lc_test::VerificationTest;

using lc_test::RealLibrary;

// The blocks of the volume image that hold an allocated cluster, from `ntfscat <image> '$Bitmap'`.
std::set<std::uint64_t> UsedBlocksOf(const fs::path& image) {
  // The image is read by separate NTFS tools, so the expected blocks do not come from the code
  // under test.
  const testbed::disk_tools::NtfsInfo info = testbed::disk_tools::Ntfsinfo(image);
  const std::optional<std::string> bitmap = testbed::disk_tools::NtfsCat(image, "$Bitmap");
  std::set<std::uint64_t> blocks;
  // An unreadable bitmap gives an empty set, which the fixture's check for more than 20 used
  // blocks then turns into a failure.
  if (!bitmap) return blocks;
  // A cluster is one bit, lowest bit first in its byte. With 4096-byte clusters, cluster 37 is bit
  // 5 of byte 4 and lies in block 37 * 4096 / 65536 = 2. Several clusters fall into one block, and
  // the set keeps it once. The second condition stops at the end of a bitmap shorter than the
  // cluster count.
  for (std::uint64_t c = 0; c < info.clusters && c / 8 < bitmap->size(); ++c)
    if ((static_cast<unsigned char>((*bitmap)[c / 8]) >> (c % 8)) & 1) blocks.insert(c * info.clusterSize / 65536);
  return blocks;
}

// Turns a bitmap into a set so that a failed comparison can show which blocks differ.
std::set<std::uint64_t> SetBits(const CChunkBitmap& bitmap) {
  std::set<std::uint64_t> bits;
  bitmap.ForEachSet([&](std::int64_t i) { bits.insert(static_cast<std::uint64_t>(i)); });
  return bits;
}

// Gives the verifier a real NTFS snapshot and a hash file and store that agree with it except
// where a Layout says otherwise. The missing blocks a run should report can thus be worked out
// beforehand with Expected.
class VerifierTest : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    // A static local, so the machine is built for the first test in the process and reused by the
    // later ones.
    static const bool built = [] {
      testbed::BuildMachine(VERIFY_MACHINE, Folder());
      return true;
    }();
    ASSERT_TRUE(built);
    winsim::storage::MachineRead read = winsim::storage::ReadMachine();
    ASSERT_TRUE(read.machine) << read.error;
    // Looks for the volume whose first mount point is C:\. If there is none, volumeName_ stays
    // empty and the check after the loop ends the set-up.
    for (const auto& v : read.machine->volumes) {
      if (v.entry->mounts.empty() || v.entry->mounts[0] != L"C:\\") continue;
      volumeName_ = v.entry->VolumeName();
      // A relative image path in the machine's entry is meant from the tests' folder.
      image_ = v.entry->image.is_absolute() ? v.entry->image : Folder() / v.entry->image;
    }
    ASSERT_FALSE(volumeName_.empty());
    ASSERT_EQ(winsim::storage::CreateShadowCopy(volumeName_, &copy_), 0u);
    device_ = L"\\\\?\\GLOBALROOT" + copy_.DevicePath();
    // Reading the image's bitmap is also done once. Each test gets its own copy in used_.
    static const std::set<std::uint64_t> used = UsedBlocksOf(image_);
    used_ = used;
    // The tests pick used blocks by index and need enough of them. The verifier works through
    // chunks of 1024 blocks, so used blocks on both sides of block 1024 make sure that more than
    // one chunk has something to look up.
    ASSERT_GT(used_.size(), 20u);
    ASSERT_LT(*used_.begin(), 1024u);
    ASSERT_GT(*used_.rbegin(), 1024u);
    // Two volume names over one snapshot: Devices() answers with the same device for either, so
    // both have the same used blocks but their own hash, bitmap and state entries.
    volumes_ = {Volume("0c33aaaa-1111-2222-3333-444455556666"), Volume("0c33bbbb-1111-2222-3333-444455556666")};
  }
  void TearDown() override {
    // The verifier reads from the snapshot, so it goes before the snapshot is deleted.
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
    // The lambda holds the fixture's pointer, so the function must not be called after the test
    // object is gone.
    return [this](const VolumeEx&) { return device_; };
  }

  // Used blocks whose digest is zero, and those whose digest the store does not hold.
  struct Layout {
    std::set<std::uint64_t> zero;
    std::set<std::uint64_t> absent;
  };
  // The n-th used block (in block order).
  std::uint64_t UsedAt(std::size_t n) const { return *std::next(used_.begin(), static_cast<long>(n)); }
  // Beyond block 1024 by the check in SetUp, so a miss placed here tests a later chunk than one at
  // UsedAt(0).
  std::uint64_t LastUsed() const { return *used_.rbegin(); }

  // The volume's hash file: digest KeyOf(block + salt) for each used block, zero for `zero` ones.
  void WriteHashFile(const VolumeEx& volume, const Layout& layout, std::uint32_t salt) {
    // One 32-byte digest per block, 4096 blocks, 131072 bytes. The digest of block 3 starts at
    // byte 96. The string starts as zeros, so blocks that are not used and those in layout.zero
    // need no write.
    std::string bytes(4096 * 32, '\0');
    for (std::uint64_t block : used_) {
      if (layout.zero.count(block)) continue;
      // The salt keeps two volumes apart in one store. Block numbers end at 4095, so salts 0 and
      // 5000 give the ranges 0 to 4095 and 5000 to 9095, which do not meet. FillStore must be
      // called with the same salt.
      const LocalCache::BlockKey key = KeyOf(static_cast<std::uint32_t>(block) + salt);
      bytes.replace(block * 32, 32, reinterpret_cast<const char*>(key.data()), 32);
    }
    testbed::WriteAll(HashPath(volume), bytes);
  }
  static fs::path HashPath(const VolumeEx& volume) {
    // Built from the volume name and the system id, so Start has to be given the same id to find
    // the file.
    return WideToUtf8(MakeControlFilePath(MakeControlFileBase(Utf8ToWide(volume.volume.uuid), Utf8ToWide(kSystemId)),
                                          kKindHash));
  }
  void FillStore(LocalCache::ILocalCache& cache, const Layout& layout, std::uint32_t salt) {
    // One piece of data serves for every key, because a lookup goes by key alone.
    const std::vector<std::uint8_t> block = lc_test::BlockOf(salt, 4096);
    for (std::uint64_t b : used_) {
      // Leaves out the zero digests, which have no key to store, and the absent ones, which the
      // run should then fail to find.
      if (!layout.zero.count(b) && !layout.absent.count(b)) {
        ASSERT_TRUE(cache.Write(KeyOf(static_cast<std::uint32_t>(b) + salt), block.data(), 4096));
      }
    }
    // The count of records is seldom a multiple of the batch size, so the rest has to be sent
    // before a run looks for it.
    ASSERT_TRUE(cache.Flush());
  }
  std::shared_ptr<LocalCache::ILocalCache> Store(CConfigFile& config) {
    // A failed open stays a null pointer through the conversion, so tests can check the result as
    // they do with OpenStore.
    return std::shared_ptr<LocalCache::ILocalCache>(OpenStore(config, "D:\\lc", 64));
  }
  // Waits (in real time, bounded) until the worker ended, then joins it.
  void WaitForWorker() {
    // At most 6000 waits of 10 ms, about a minute. A worker that hangs then fails the check below
    // before Stop is called.
    for (int i = 0; i < 6000 && verifier_->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(verifier_->running());
    verifier_->Stop();
  }
  // The set bits of a bitmap file, and its size.
  static std::set<std::uint64_t> BitmapFile(const std::wstring& path, std::int64_t* size = nullptr) {
    // The size given here does not matter, as Load replaces it with the file's; the 4096 checked
    // by a test comes from the file.
    CChunkBitmap bitmap(0, false);
    EXPECT_TRUE(bitmap.Load(path)) << WideToUtf8(path);
    if (size) *size = bitmap.GetSize();
    return SetBits(bitmap);
  }
  std::set<std::uint64_t> Expected(const Layout& layout) const {
    // A zero digest cannot be looked up, so its block counts as missing just like one whose digest
    // the store lacks.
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
  // One object for the whole test, since a paused run keeps its cache here and a later Start on
  // the same verifier goes on with it.
  std::unique_ptr<LocalCacheVerifier> verifier_ = std::make_unique<LocalCacheVerifier>();
};

// Compares a finished run's bitmaps, state, statistics and library calls with sets worked out from
// the layout, once with compaction and once with statistics only.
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
    RemoveStoreAndVerificationFiles();
    CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n" + c.settings);
    lc_test::RecordingRerid& library = Record(RealLibrary());
    std::shared_ptr<LocalCache::ILocalCache> cache = Store(config);
    ASSERT_NE(cache, nullptr) << LogText();
    Layout layout;
    // Two blocks have no digest. The absent ones sit at the first used block, inside the range and
    // at the very last, so misses at both ends are covered.
    layout.zero = {UsedAt(1), UsedAt(2)};
    if (c.withAbsent) layout.absent = {UsedAt(0), UsedAt(7), LastUsed()};
    const VolumeEx& volume = volumes_[0];
    WriteHashFile(volume, layout, 0);
    FillStore(*cache, layout, 0);
    // Blocks no volume uses, and every chunk written 100 hours ago: compaction (at most 72 hours)
    // drops what the run did not find and keeps what it found.
    const std::vector<std::uint8_t> junk = lc_test::BlockOf(77, 4096);
    // Numbers from 90000 are above any block number, so these keys are in no hash file and the run
    // cannot find them.
    for (std::uint32_t n = 0; n < 8; ++n) ASSERT_TRUE(cache->Write(KeyOf(90000 + n), junk.data(), 4096));
    ASSERT_TRUE(cache->Flush());
    std::size_t chunks = 0;
    for (const auto& e : fs::recursive_directory_iterator(DriveD() / "lc" / (std::string("w.") + kSystemId))) {
      if (e.path().filename() != "blockdata.rerid") continue;
      ++chunks;
      // Compaction is given a maximum age of 72 hours. At 100 hours every chunk is over it,
      // including those that hold blocks the run finds.
      const std::int64_t s =
          std::chrono::duration_cast<std::chrono::seconds>(
              (std::chrono::system_clock::now() - std::chrono::hours(100)).time_since_epoch())
              .count();
      timespec times[2] = {{s, 0}, {s, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
    }
    ASSERT_GT(chunks, 0u);
    // Drops the calls made while filling the store, so the counts below belong to the run.
    library.Clear();
    const std::size_t mark = VerifyLogText().size();

    ASSERT_TRUE(verifier_->Start(config, kSystemId, "nonbusinesshours", cache, {volume}, Devices()));
    WaitForWorker();
    const std::string log = VerifyLogText().substr(mark);

    // The used blocks as the snapshot's allocation bitmap gives them, against ntfscat's $Bitmap.
    std::int64_t usedSize = 0;
    EXPECT_EQ(BitmapFile(LocalCache::GetUsedBlocksBitmapPath(kSystemId, volume.volume.uuid), &usedSize), used_);
    // The size is in blocks, one bit each, and covers the whole volume and not just its used part.
    EXPECT_EQ(usedSize, 4096);
    // Zero digests are in this bitmap although the statistics below do not count them as missing.
    EXPECT_EQ(BitmapFile(LocalCache::GetMissingBlocksBitmapPath(kSystemId, volume.volume.uuid)), Expected(layout));

    const LocalCache::OptionalVerificationState state = LocalCache::LoadVerificationState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_finished);
    ASSERT_EQ(state->volumes_state.size(), 1u);
    const LocalCache::VolumeVerificationState& v = state->volumes_state[0];
    // With 100 used blocks, 2 zero digests and 3 absent ones, the state counts 98 used and 95 in
    // the cache. blocks_verified counts every block passed, used or not, and so reaches 4096.
    const std::uint64_t nonZero = used_.size() - layout.zero.size();
    EXPECT_EQ(v.blocks_verified, 4096u);
    EXPECT_EQ(v.number_of_used_blocks, nonZero);
    EXPECT_EQ(v.number_of_used_blocks_in_local_cache, nonZero - layout.absent.size());
    EXPECT_TRUE(LocalCache::IsLastVerificationFinished());

    const LocalCache::OptionalVerificationStats stats = LocalCache::LoadVerificationStats();
    ASSERT_TRUE(stats);
    // A run is a success from 99.9 % found. In the same example 95 of 98 is 96.9 %, a failure.
    // Three misses would pass only from 3000 used blocks on.
    const bool success = 1.0 - static_cast<double>(layout.absent.size()) / nonZero >= 0.999;
    // Checks the test's own premise: should the image ever hold enough blocks for three misses to
    // pass, this fails and not the comparison of the status.
    EXPECT_EQ(success, !c.withAbsent);
    EXPECT_EQ(stats->status, success ? rezeze::LocalCacheVerificationStatus::Success
                                     : rezeze::LocalCacheVerificationStatus::Fail);
    // Blocks turned into bytes at 65536 each: 98 blocks are 6422528 bytes. Both figures leave the
    // zero digests out.
    EXPECT_EQ(stats->numberOfUsedBytes, static_cast<std::int64_t>(nonZero * 65536));
    EXPECT_EQ(stats->numberOfMissingBytes, static_cast<std::int64_t>(layout.absent.size() * 65536));
    // No earlier statistics exist, so a failed run leaves 0 here; a successful one uses its own
    // time for both fields.
    EXPECT_EQ(stats->lastSuccessfulVerificationTime, success ? stats->lastVerificationTime : 0);
    EXPECT_GT(stats->localCacheSizeBytes, 0);
    EXPECT_GE(stats->localCacheStorageFreeSizePercents, 0);

    // One lookup per chunk with used blocks; the zero digests never asked for.
    std::size_t asked = 0;
    // The third argument of the call is its number of keys. The sum must match the used blocks
    // with a digest: a zero digest asked for would make it too large.
    for (const lc_test::ReridCall& call : library.CallsOf("rerid_read_data")) asked += std::stoull(call.args[2]);
    EXPECT_EQ(asked, nonZero);
    if (c.settings.empty()) {
      ASSERT_EQ(library.CallsOf("rerid_verification_stop_and_compact").size(), 1u);
      // 259200 seconds are 72 hours, the compaction age when no setting is given.
      EXPECT_EQ(library.CallsOf("rerid_verification_stop_and_compact")[0].args[1], "259200");
      // Every chunk is old enough to be removed, so the blocks that were found have to be written
      // again first; their number is what the log calls compacted.
      const std::uint64_t found = nonZero - layout.absent.size();
      EXPECT_NE(log.find("LocalCache compaction results:\r\n                Chunks removed: " + std::to_string(chunks) +
                         "\r\n                Blocks compacted: " + std::to_string(found) + "\r\n"),
                std::string::npos)
          << log;
      // UsedAt(3) is in neither list of the layout, so it was found and must outlive the
      // compaction; the key no volume uses must be gone.
      const std::optional<LocalCache::KeySet> after = cache->Read({KeyOf(90000), KeyOf(static_cast<std::uint32_t>(UsedAt(3)))});
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, LocalCache::KeySet({KeyOf(static_cast<std::uint32_t>(UsedAt(3)))}));
      // Stopping and compacting is one library call. A plain stop as well would end a verification
      // that is already over.
      EXPECT_TRUE(library.CallsOf("rerid_verification_stop").empty());
    } else {
      // Here the results are saved and the verification stopped without compaction, so no chunk is
      // removed.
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
    // A finished run also leaves the service status showing verification as enabled.
    EXPECT_NE(testbed::ReadAll(Folder() / kServiceStatusFileName).find("\"local_cache_verification_enabled\": true"),
              std::string::npos);
    EXPECT_EQ(verifier_->GetLocalCache(), nullptr);  // released with the finished run
  }
}

std::set<std::uint64_t> Below(const std::set<std::uint64_t>& blocks, std::uint64_t limit) {
  // The limit itself is left out: lower_bound gives the first block at or above it. Below({5,
  // 2047, 2048}, 2048) is {5, 2047}.
  return {blocks.begin(), blocks.lower_bound(limit)};
}

// Stops a run in the middle, checks what was saved, and resumes it. The final bitmap and counts
// must be those of a run that was not interrupted.
TEST_F(VerifierTest, AStoppedRunResumesWhereItPausedAndEndsAsAnUninterruptedOne) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  struct {
    const char* name;
    bool grown;  // the volume had 2048 blocks when the run paused
  } cases[] = {{"same size", false}, {"grown between the runs", true}};
  const VolumeEx& a = volumes_[0];
  const VolumeEx& b = volumes_[1];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveStoreAndVerificationFiles();
    // The second row uses the same volume, so what the first one left must not pass for its
    // result.
    for (const auto& path : {LocalCache::GetTempMissingBlocksBitmapPath(kSystemId, a.volume.uuid),
                             LocalCache::GetMissingBlocksBitmapPath(kSystemId, a.volume.uuid)})
      fs::remove(WideToUtf8(path));
    // Once 12 % of the 8192 blocks of both volumes are done (after the first chunk), a debug pause; the
    // stop ends it, and the chunk it came before is still verified.
    CConfigFile& config =
        Config("LOCAL_CACHE_PATH=D:\\lc\r\nLOCAL_CACHE_DEBUG_PAUSE_PERCENT=12\r\nLOCAL_CACHE_DEBUG_PAUSE_TIME_S=120\r\n");
    lc_test::RecordingRerid& library = Record(RealLibrary());
    std::shared_ptr<LocalCache::ILocalCache> cache = Store(config);
    ASSERT_NE(cache, nullptr) << LogText();
    Layout layout;
    layout.zero = {UsedAt(1)};
    layout.absent = {UsedAt(0), LastUsed()};
    WriteHashFile(a, layout, 0);
    // The salt of 5000 gives the second volume digests of its own; its blocks are not found by way
    // of the first volume's keys.
    WriteHashFile(b, layout, 5000);
    FillStore(*cache, layout, 0);
    FillStore(*cache, layout, 5000);
    const std::size_t mark = VerifyLogText().size();
    {
      // The pause of 120 seconds waits on this clock, which nobody moves. It cannot run out by
      // itself, so the end of the pause must come from Stop.
      winsim::ManualClock clock;
      ASSERT_TRUE(verifier_->Start(config, kSystemId, "nonbusinesshours", cache, {a, b}, Devices()));
      // Real time, about a minute at most, until the worker is waiting on the manual clock.
      // Calling Stop earlier could end the run before the pause.
      for (int i = 0; i < 6000 && clock.Waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(clock.Waiting(), 1u) << VerifyLogText().substr(mark);
      verifier_->Stop();
    }
    const std::string paused = VerifyLogText().substr(mark);
    // 1024 of 8192 blocks are 12.5 %, logged as 12 and enough for the setting of 12. The total
    // counts both volumes at 4096 blocks each.
    EXPECT_NE(paused.find("Verification paused for 120 seconds. 1024 / 8192 blocks processed (12%).\r\n"),
              std::string::npos)
        << paused;
    EXPECT_NE(paused.find("Debug pause was interrupted by starting next backup.\r\n"), std::string::npos);
    // The line marks the end of work on the volume in this run, not its completion: the state
    // checked below has 2048 of its 4096 blocks.
    EXPECT_NE(paused.find("LocalCache verification for volume \"" + a.volume.uuid + "\" finished.\r\n"),
              std::string::npos);
    EXPECT_NE(paused.find("INFO: Pause LocalCache verification.\r\n"), std::string::npos);
    EXPECT_EQ(library.CallsOf("rerid_verification_pause").size(), 1u);
    // A paused run has no result yet, so no statistics may be written that the schedule could take
    // for a finished verification.
    EXPECT_FALSE(fs::exists(WideToUtf8(LocalCache::VerificationStatsPath())));
    LocalCache::OptionalVerificationState state = LocalCache::LoadVerificationState();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->is_finished);
    ASSERT_EQ(state->volumes_state.size(), 2u);
    // Two chunks: blocks 0 to 1023 before the pause and 1024 to 2047 after Stop ended it. The
    // second volume was not begun.
    EXPECT_EQ(state->volumes_state[0].blocks_verified, 2048u);
    EXPECT_EQ(state->volumes_state[1].blocks_verified, 0u);
    const std::wstring temp = LocalCache::GetTempMissingBlocksBitmapPath(kSystemId, a.volume.uuid);
    // Misses found so far are kept in the temporary bitmap. Resuming needs it, because blocks
    // below 2048 are not looked up again.
    EXPECT_EQ(BitmapFile(temp), Below(Expected(layout), 2048));
    EXPECT_NE(verifier_->GetLocalCache(), nullptr);  // kept for the backup

    if (c.grown) {
      // Makes the saved data look as if the volume had ended at block 2048. The constructor takes
      // bytes, so 2048 / 8 = 256 bytes hold 2048 bits.
      CChunkBitmap smaller(2048 / 8, false);
      for (std::uint64_t block : Below(Expected(layout), 2048)) smaller.BitmapSet(static_cast<std::int64_t>(block));
      ASSERT_TRUE(LocalCache::SaveBitmapFile(smaller, temp));
      // The state must agree with the smaller bitmap. The volume now seems fully verified, yet the
      // resumed run has to go on to its real 4096 blocks.
      state->volumes_state[0].blocks_total = 2048;
      ASSERT_TRUE(LocalCache::SaveVerificationState(*state));
    } else {
      // A cache that cannot be used leaves the run as it is.
      lc_test::ClearRecordedEvents();
      const std::size_t agentMark = LogText().size();
      // Start refuses and changes nothing, so the resume further down still finds the run where it
      // paused.
      EXPECT_FALSE(verifier_->Start(config, kSystemId, "nonbusinesshours",
                                    std::make_shared<LocalCache::LocalCacheNull>(), {a}, Devices()));
      EXPECT_NE(LogText().substr(agentMark).find("WARN: Unable to open Local Cache, failed to resume verification.\r\n"),
                std::string::npos);
      EXPECT_EQ(lc_test::RecordedEventIds(), std::vector<unsigned>{315});
    }

    // Cleared after the refused start, so the calls below come from the resumed run alone.
    library.Clear();
    // B is no longer listed; A resumes at block 2048 without pausing again.
    ASSERT_TRUE(verifier_->Start(config, kSystemId, "nonbusinesshours", cache, {a}, Devices()));
    WaitForWorker();
    // Resume instead of start: a new start would lose what the store noted about the blocks found
    // before the pause.
    EXPECT_EQ(library.CallsOf("rerid_verification_resume").size(), 1u);
    EXPECT_TRUE(library.CallsOf("rerid_verification_start").empty());
    EXPECT_EQ(library.CallsOf("rerid_verification_stop_and_compact").size(), 1u);
    state = LocalCache::LoadVerificationState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_finished);
    // A volume missing from the new list is dropped from the state, and its blocks no longer count
    // in the result.
    ASSERT_EQ(state->volumes_state.size(), 1u);
    const LocalCache::VolumeVerificationState& v = state->volumes_state[0];
    EXPECT_EQ(v.id, a.volume.uuid);
    // In the grown row this was 2048 in the saved state, so the resumed run must have taken the
    // size anew.
    EXPECT_EQ(v.blocks_total, 4096u);
    EXPECT_EQ(v.blocks_verified, 4096u);
    const std::uint64_t nonZero = used_.size() - layout.zero.size();
    EXPECT_EQ(v.number_of_used_blocks, nonZero);
    // The counts from before the pause are carried on and not begun at zero; otherwise the blocks
    // below 2048 would be missing from both.
    EXPECT_EQ(v.number_of_used_blocks_in_local_cache, nonZero - layout.absent.size());
    EXPECT_EQ(BitmapFile(LocalCache::GetMissingBlocksBitmapPath(kSystemId, a.volume.uuid)), Expected(layout));
    const LocalCache::OptionalVerificationStats stats = LocalCache::LoadVerificationStats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->numberOfUsedBytes, static_cast<std::int64_t>(nonZero * 65536));
    EXPECT_EQ(stats->numberOfMissingBytes, static_cast<std::int64_t>(layout.absent.size() * 65536));
  }
}

// Makes one volume fail in two ways and then lets a good run follow, to show that a failure leaves
// nothing behind that blocks the next start.
TEST_F(VerifierTest, AFailingVolumeEndsTheRunWithoutStatisticsAndTheNextRunStartsAgain) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n");
  lc_test::RecordingRerid& library = Record(RealLibrary());
  std::shared_ptr<LocalCache::ILocalCache> cache = Store(config);
  ASSERT_NE(cache, nullptr) << LogText();
  const VolumeEx& a = volumes_[0];
  // A hash file that fails its first read.
  WriteHashFile(a, {}, 0);
  {
    // Only the first read of a file whose name matches "_hash.bin" fails, with error 5; opening it
    // works. The faulty layer is in place just for this block, and the worker has ended before it
    // is taken away.
    winsim::FaultyFileSystem files;
    files.Fail(winsim::FileCall::readAt, 1, 5 /* EIO */, "_hash.bin");
    winsim::ScopedFileSystem scope(files);
    const std::size_t mark = VerifyLogText().size();
    ASSERT_TRUE(verifier_->Start(config, kSystemId, "nonbusinesshours", cache, {a}, Devices()));
    WaitForWorker();
    // The first chunk is read in one go, so the message names offset 0 and all 1024 blocks.
    EXPECT_NE(VerifyLogText().substr(mark).find("CRITICAL: Hash file read failed, offset: 0, num blocks: 1024.\r\n"),
              std::string::npos);
  }
  // No hash file at all (the finished state of the failed run is reset by the next start).
  fs::remove(HashPath(a));
  const std::size_t mark = VerifyLogText().size();
  ASSERT_TRUE(verifier_->Start(config, kSystemId, "nonbusinesshours", cache, {a}, Devices()));
  WaitForWorker();
  const std::string log = VerifyLogText().substr(mark);
  EXPECT_NE(log.find("CRITICAL: Can't open hash file \"" + HashPath(a).string() + "\".\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CRITICAL: Verification failed for volume \"" + a.volume.uuid +
                     "\", fail whole verification process.\r\n"),
            std::string::npos);
  // A failed volume leaves no statistics, so the schedule check has no valid last verification to
  // wait on.
  EXPECT_FALSE(LocalCache::LoadVerificationStats());
  // A failed run counts as finished, unlike a paused one. The next Start therefore begins again
  // and does not resume.
  EXPECT_TRUE(LocalCache::IsLastVerificationFinished());
  // After a failure the store's verification is neither stopped, paused nor saved, and no data is
  // compacted on an incomplete result.
  for (const char* call : {"rerid_verification_stop", "rerid_verification_stop_and_compact",
                           "rerid_save_verification_results", "rerid_verification_pause"})
    EXPECT_TRUE(library.CallsOf(call).empty()) << call;

  // The store's verification is still open; the next run starts it afresh. Every used block from
  // block 1024 on has a zero digest: chunks with nothing to look up still mark them missing.
  Layout layout;
  layout.absent = {UsedAt(3)};
  // All used blocks from 1024 on lose their digest, so the later chunks have no key to ask for and
  // must still mark their blocks.
  layout.zero = {used_.lower_bound(1024), used_.end()};
  WriteHashFile(a, layout, 0);
  FillStore(*cache, layout, 0);
  library.Clear();
  ASSERT_TRUE(verifier_->Start(config, kSystemId, "nonbusinesshours", cache, {a}, Devices()));
  WaitForWorker();
  ASSERT_EQ(library.CallsOf("rerid_verification_start").size(), 1u);
  // Starting while the failed run's verification is still open has to succeed in the library, or
  // one failure would block all later runs.
  EXPECT_FALSE(library.CallsOf("rerid_verification_start")[0].failed);
  ASSERT_EQ(library.CallsOf("rerid_verification_stop_and_compact").size(), 1u);
  EXPECT_FALSE(library.CallsOf("rerid_verification_stop_and_compact")[0].failed);
  EXPECT_EQ(BitmapFile(LocalCache::GetMissingBlocksBitmapPath(kSystemId, a.volume.uuid)), Expected(layout));
  // Statistics are written whatever the share of found blocks; just a run that breaks off leaves
  // none.
  EXPECT_TRUE(LocalCache::LoadVerificationStats());
}

// Tests what changes the outcome apart from hash file and store: clusters that are to be ignored,
// and a debug setting that turns hits into misses.
TEST_F(VerifierTest, TheIgnoreBitmapAndSimulatedMisses) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  const VolumeEx& volume = volumes_[0];
  // The ignore bitmap has one bit per cluster, not per block, so its proper size follows from the
  // cluster count.
  const std::uint64_t clusters = testbed::disk_tools::Ntfsinfo(image_).clusters;
  // Any used block will do; this index is within the number SetUp guarantees.
  const std::uint64_t ignored = UsedAt(5);
  const fs::path ignorePath = WideToUtf8(
      MakeControlFilePath(MakeControlFileBase(Utf8ToWide(volume.volume.uuid), Utf8ToWide(kSystemId)), kKindIgnoreBitmap));
  // The proper size is the cluster count rounded up to whole bytes: 65536 clusters need 8192
  // bytes, and 65537 need 8193. One byte more is taken as a wrong size, and the bitmap is then
  // left aside with a warning.
  struct {
    const char* name;
    std::int64_t ignoreBytes;  // 0: no ignore file
    std::string settings;
    bool ignoredBlockUsed;
    const char* line;
  } cases[] = {
      {"an ignore bitmap of the volume's size", static_cast<std::int64_t>((clusters + 7) / 8), "", false, nullptr},
      {"an ignore bitmap of another size", static_cast<std::int64_t>((clusters + 7) / 8 + 1), "", true,
       "WARN: Ignore clusters bitmap contains unexpected number of elements - "},
      {"every found block made a miss", 0, "LOCAL_CACHE_DEBUG_FAIL=verify\r\nLOCAL_CACHE_DEBUG_FAIL_PERCENT=100\r\n", true,
       "DEBUG: Local Cache verification failed - LOCAL_CACHE_DEBUG_FAIL = verify.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveStoreAndVerificationFiles();
    // A file left by the row before would otherwise apply to the row that wants none.
    fs::remove(ignorePath);
    if (c.ignoreBytes != 0) {
      CChunkBitmap ignore(c.ignoreBytes, false);
      // A 65536-byte block has 16 clusters of 4096 bytes. Block 5 would start at cluster 80 and
      // the next one at 96. All of the block's clusters are marked, since one used cluster is
      // enough to make a block used.
      ignore.SetRange(static_cast<std::int64_t>(ignored * 16), static_cast<std::int64_t>(ignored * 16 + 16));
      ASSERT_TRUE(ignore.Save(ignorePath.wstring()));
    }
    CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n" + c.settings);
    Record(RealLibrary());
    std::shared_ptr<LocalCache::ILocalCache> cache = Store(config);
    ASSERT_NE(cache, nullptr) << LogText();
    // An empty layout: every used block has a digest and the store holds them all, so any miss
    // comes from the row's settings.
    WriteHashFile(volume, {}, 0);
    FillStore(*cache, {}, 0);
    const std::size_t mark = VerifyLogText().size();
    ASSERT_TRUE(verifier_->Start(config, kSystemId, "nonbusinesshours", cache, {volume}, Devices()));
    WaitForWorker();
    const std::string log = VerifyLogText().substr(mark);
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    std::set<std::uint64_t> expectedUsed = used_;
    // Only a bitmap of the right size takes the block out, and then it is neither used nor
    // missing.
    if (!c.ignoredBlockUsed) expectedUsed.erase(ignored);
    EXPECT_EQ(BitmapFile(LocalCache::GetUsedBlocksBitmapPath(kSystemId, volume.volume.uuid)), expectedUsed);
    const std::set<std::uint64_t> missing = BitmapFile(LocalCache::GetMissingBlocksBitmapPath(kSystemId, volume.volume.uuid));
    const bool simulated = !c.settings.empty();
    // At 100 percent every hit is turned into a miss, so the missing blocks are the used ones and
    // the count in the cache is 0.
    EXPECT_EQ(missing, simulated ? used_ : std::set<std::uint64_t>{});
    const LocalCache::OptionalVerificationState state = LocalCache::LoadVerificationState();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->volumes_state.size(), 1u);
    EXPECT_EQ(state->volumes_state[0].number_of_used_blocks, expectedUsed.size());
    EXPECT_EQ(state->volumes_state[0].number_of_used_blocks_in_local_cache, simulated ? 0u : expectedUsed.size());
  }
  // Other tests use the same volume name and would find their used blocks reduced by this file.
  fs::remove(ignorePath);
}

// The real store with lookups that throw, as an allocation failure would.
class ThrowingReads final : public LocalCache::ILocalCache {
 public:
  // Shares the store with the test, which keeps its own pointer to it.
  explicit ThrowingReads(std::shared_ptr<LocalCache::ILocalCache> cache) : cache_(std::move(cache)) {}
  bool Write(const LocalCache::BlockKey& k, const std::uint8_t* d, std::uint32_t n) override { return cache_->Write(k, d, n); }
  bool Flush() override { return cache_->Flush(); }
  // The one method that does not forward. The run gets through its start on the real store and
  // breaks at the first lookup, on the worker thread.
  std::optional<LocalCache::KeySet> Read(const std::vector<LocalCache::BlockKey>&) override { throw std::bad_alloc(); }
  bool StartVerification(std::uint32_t t) override { return cache_->StartVerification(t); }
  bool StopVerification() override { return cache_->StopVerification(); }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> StopVerificationAndCompact(std::uint64_t a) override {
    return cache_->StopVerificationAndCompact(a);
  }
  bool PauseVerification() override { return cache_->PauseVerification(); }
  bool ResumeVerification() override { return cache_->ResumeVerification(); }
  bool SaveVerificationResults() override { return cache_->SaveVerificationResults(); }
  std::optional<std::uint32_t> GetWritersNumber() override { return cache_->GetWritersNumber(); }
  std::optional<std::uint64_t> GetSize() override { return cache_->GetSize(); }
  std::optional<std::uint64_t> RescanAndTrim(std::uint64_t t, std::optional<std::uint64_t> a,
                                             std::optional<std::uint64_t> b) override {
    return cache_->RescanAndTrim(t, a, b);
  }
  bool Close() override { return cache_->Close(); }
  // Start turns away a cache that is not enabled, so this has to say true for the worker to begin.
  bool IsEnabled() override { return true; }
  void Interrupt() override { cache_->Interrupt(); }

 private:
  std::shared_ptr<LocalCache::ILocalCache> cache_;
};

// An exception that left a thread function would end the whole process. The worker must catch it
// and leave the same traces as a failed volume: a finished state and no statistics.
TEST_F(VerifierTest, AnExceptionOnTheWorkerEndsTheRunAsAFailedVolumeDoes) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n");
  Record(RealLibrary());
  std::shared_ptr<LocalCache::ILocalCache> store = Store(config);
  ASSERT_NE(store, nullptr) << LogText();
  // The store stays empty, as Read throws before the store is asked; the digests are needed so
  // that there is a lookup at all.
  WriteHashFile(volumes_[0], {}, 0);
  const std::size_t mark = VerifyLogText().size();
  ASSERT_TRUE(verifier_->Start(config, kSystemId, "nonbusinesshours", std::make_shared<ThrowingReads>(store),
                               {volumes_[0]}, Devices()));
  WaitForWorker();
  EXPECT_NE(VerifyLogText().substr(mark).find("CRITICAL: Verification failed with an unexpected error: "),
            std::string::npos);
  EXPECT_TRUE(LocalCache::IsLastVerificationFinished());
  EXPECT_FALSE(LocalCache::LoadVerificationStats());
}

// The schedule check and the business hours, on the manual clock.
class ScheduleTest : public VerificationTest {
 protected:
  // Equal times stand for a last run that succeeded; a later first time stands for one that
  // failed.
  void WriteStats(std::int64_t last, std::int64_t lastSuccessful) {
    rezeze::LocalCacheVerificationStats stats;
    stats.lastVerificationTime = last;
    stats.lastSuccessfulVerificationTime = lastSuccessful;
    ASSERT_TRUE(LocalCache::SaveVerificationStats(stats));
  }
};

// Checks IsDue one second before and exactly at the time a run becomes due. After a run at 122,
// which divides by 61, the next is due 86400 seconds later, at 86522. 123 leaves a remainder of 1
// and its run is due at 86643, which is 86520 seconds later, so start times are spread.
TEST_F(ScheduleTest, NextRunTable) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  // With a delay of 27 hours, a run that is due by its frequency is still held back in business
  // hours until 122 + 97200 seconds have been reached.
  const std::string businessDelay =
      "LOCAL_CACHE_VERIFY_ALLOW_DURING_BUSINESS_HOURS=false\r\nLOCAL_CACHE_VERIFY_BUSINESS_HOURS_MIN_DELAY=27\r\n";
  // The frequency is held between 1 and 720 hours: 0 waits 3600 seconds and 1000 waits 2592000.
  // Taking 3661 seconds off the latter must be logged as 1 hour, 1 minute and 1 second. The type
  // is compared without regard to case, and an unknown one is warned about and treated as outside
  // business hours.
  struct {
    const char* name;
    std::string settings;
    std::optional<std::int64_t> last;
    std::int64_t now;
    const char* type;
    bool due;
    const char* line;
  } cases[] = {
      {"122 mod 61 is 0: a second early", "", 122, 86521, "nonbusinesshours", false,
       "Skip LocalCache verification - waiting 0 hours 0 minutes 1 seconds until next verification.\r\n"},
      {"122 mod 61 is 0: next at 86522", "", 122, 86522, "nonbusinesshours", true,
       "LocalCache verification will be started right now.\r\n"},
      {"123: a second early", "", 123, 86642, "nonbusinesshours", false, "waiting 0 hours 0 minutes 1 seconds"},
      {"123: next at 86643", "", 123, 86643, "nonbusinesshours", true, "will be started right now"},
      {"frequency 0 acts as 1: early", "LOCAL_CACHE_VERIFY_FREQUENCY_HOURS=0\r\n", 122, 122 + 3599, "nonbusinesshours",
       false, "waiting 0 hours 0 minutes 1 seconds"},
      {"frequency 0 acts as 1", "LOCAL_CACHE_VERIFY_FREQUENCY_HOURS=0\r\n", 122, 122 + 3600, "nonbusinesshours", true,
       "will be started right now"},
      {"frequency 1000 acts as 720: early", "LOCAL_CACHE_VERIFY_FREQUENCY_HOURS=1000\r\n", 122,
       122 + 720 * 3600 - 3661, "nonbusinesshours", false, "waiting 1 hours 1 minutes 1 seconds"},
      {"frequency 1000 acts as 720", "LOCAL_CACHE_VERIFY_FREQUENCY_HOURS=1000\r\n", 122, 122 + 720 * 3600,
       "nonbusinesshours", true, "will be started right now"},
      {"no statistics file", "", std::nullopt, 1000, "nonbusinesshours", true,
       "Force LocalCache verification because last verification was not valid.\r\n"},
      {"business hours within the delay", businessDelay, 122, 122 + 27 * 3600 - 1, "BusinessHours", false,
       "Skip LocalCache verification because it's business hours.\r\n"},
      {"business hours past the delay", businessDelay, 122, 122 + 27 * 3600, "businesshours", true,
       "Force LocalCache verification during business hours because last verification was performed more than a day "
       "ago.\r\n"},
      {"business hours allowed", "", 122, 86522, "businesshours", true, "will be started right now"},
      {"an unexpected type is not business hours", businessDelay, 122, 86522, "weekend", true,
       "WARN: Unexpected backup hours type: weekend.\r\n"},
      {"disabled", "LOCAL_CACHE_VERIFY_ENABLED=false\r\n", std::nullopt, 1000, "", false,
       "LocalCache verification is disabled, skip verification.\r\n"},
  };
  CConfigFile& first = Config("LOCAL_CACHE_PATH=D:\\lc\r\n");
  Record(RealLibrary());
  auto cache = OpenStore(first, "D:\\lc", 64);
  ASSERT_NE(cache, nullptr) << LogText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the row before goes first, so a row without a last time really has no
    // statistics.
    fs::remove(WideToUtf8(LocalCache::VerificationStatsPath()));
    if (c.last) WriteStats(*c.last, *c.last);
    CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n" + c.settings);
    // Set before IsDue is asked, since the decision compares this time with the one in the
    // statistics.
    winsim::ManualClock clock(std::chrono::system_clock::from_time_t(c.now));
    const std::size_t mark = VerifyLogText().size();
    LocalCacheVerifier verifier;
    EXPECT_EQ(verifier.IsDue(config, c.type, cache.get()), c.due);
    const std::string log = VerifyLogText().substr(mark);
    EXPECT_NE(log.find("Local cache verification - scheduling check.\r\n"), std::string::npos);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  // Holds because the last row of the table disables verification; a row added after it would
  // change what the status file says.
  EXPECT_NE(testbed::ReadAll(Folder() / kServiceStatusFileName).find("\"local_cache_verification_enabled\": false"),
            std::string::npos);

  // A last run that failed is not valid, however recent.
  WriteStats(122, 100);
  // 78 seconds after the last run, far from the next regular time. It is due all the same, as the
  // last run and the last successful one differ.
  winsim::ManualClock clock(std::chrono::system_clock::from_time_t(200));
  CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n");
  LocalCacheVerifier verifier;
  EXPECT_TRUE(verifier.IsDue(config, "nonbusinesshours", cache.get()));
  LocalCache::LocalCacheNull off;
  // A cache that could not be opened stops the check even though the statistics alone would call
  // for a run.
  EXPECT_FALSE(verifier.IsDue(config, "nonbusinesshours", &off));
  EXPECT_NE(VerifyLogText().find("LocalCache was failed to open database, skip verification.\r\n"), std::string::npos);
  // Without a cache path the check says no, although an open store is passed.
  EXPECT_FALSE(verifier.IsDue(Config(""), "nonbusinesshours", cache.get()));
  EXPECT_NE(VerifyLogText().find("LocalCache is disabled, skip verification.\r\n"), std::string::npos);
}

// Builds the time from local clock values, so the expected hours hold in whatever time zone the
// test runs.
std::chrono::system_clock::time_point LocalTimePoint(int year, int month, int day, int hour, int minute) {
  struct tm local {};
  // struct tm counts years from 1900 and months from 0: December 2026 is 126 and 11.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // -1 lets mktime find out whether daylight saving time applies on that day; 0 could shift the
  // hour by one.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// The hours start at 08:00 inclusive and end before 18:00: 17:59 is working time and 18:00 is not.
// Weekday 1 is Monday and 6 is Saturday.
TEST_F(ScheduleTest, TheDefaultScheduleIsWorkingDaysFromEightToSix) {
  struct {
    int month, day, hour, minute;
    bool business;
    const char* line;
  } cases[] = {
      {12, 28, 8, 0, true, "Current local time is 08:00, wday= 1.\r\n"},    // Monday
      {1, 1, 17, 59, true, "Current local time is 17:59, wday= 5.\r\n"},    // Friday
      {1, 2, 10, 0, false, "Current local time is 10:00, wday= 6.\r\n"},    // Saturday
      {12, 28, 18, 0, false, "Current local time is 18:00, wday= 1.\r\n"},  // Monday evening
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The rows span the turn of the year: December is taken in 2026 and January in 2027, so that
    // the dates fall on the weekdays named in the table.
    winsim::ManualClock clock(LocalTimePoint(c.month == 12 ? 2026 : 2027, c.month, c.day, c.hour, c.minute));
    const std::size_t mark = VerifyLogText().size();
    EXPECT_EQ(LocalCacheVerifier::IsBusinessHours(""), c.business);
    const std::string log = VerifyLogText().substr(mark);
    EXPECT_NE(log.find("VERBOSE: Apply default schedule for LocalCache verification.\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("It's working time now.") != std::string::npos, c.business);
  }
}

// The threshold and the compaction age as Start reads them, over a run without volumes.
TEST_F(ScheduleTest, ThresholdAndCompactionAgeRows) {
  // A run without volumes still starts and ends a verification in the store, so both values can be
  // read from the library calls without any hash file.
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  // The threshold is 2048 with one writer and 64 with two, unless a setting gives it; a setting is
  // held between 16 and 4096. The compaction age is passed in seconds: 72 hours are 259200, and
  // 9000 hours are cut to 8760, which is 31536000.
  struct {
    const char* name;
    std::string settings;
    bool secondWriter;
    std::string threshold;
    const char* warning;
    std::string maxAge;
  } cases[] = {
      {"one writer", "", false, "2048", nullptr, "259200"},
      {"two writers", "", true, "64", nullptr, "259200"},
      {"above 4096", "LOCAL_CACHE_COMPACTION_MINIMUM_ACTIVE_BLOCKS=5000\r\n", false, "4096",
       "WARN: Invalid LOCAL_CACHE_COMPACTION_MINIMUM_ACTIVE_BLOCKS setting: 5000. Maximum value used: 4096.\r\n",
       "259200"},
      {"below 16", "LOCAL_CACHE_COMPACTION_MINIMUM_ACTIVE_BLOCKS=3\r\n", true, "16",
       "WARN: Invalid LOCAL_CACHE_COMPACTION_MINIMUM_ACTIVE_BLOCKS setting: 3. Minimum value used: 16.\r\n", "259200"},
      {"compaction age 9000 h", "LOCAL_CACHE_COMPACTION_MAXIMUM_AGE_HOURS=9000\r\n", false, "2048",
       "WARN: Invalid LOCAL_CACHE_COMPACTION_MAXIMUM_AGE_HOURS setting: 9000. Maximum value used: 8760.\r\n",
       "31536000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveStoreAndVerificationFiles();
    CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n" + c.settings);
    lc_test::RecordingRerid& library = Record(RealLibrary());
    // A second writer id on the same path leaves a writer of its own in the store. It is closed
    // before the main store opens, and the run then counts two writers.
    if (c.secondWriter) {
      LocalCacheStoreSettings other;
      other.path = "D:\\lc";
      other.config = &config;
      other.passphrase = kPassphrase;
      other.compression = "snappy";
      other.writerId = "0c33-second-writer";
      auto second = OpenLocalCache(other);
      ASSERT_NE(second, nullptr) << LogText();
      const std::vector<std::uint8_t> block = lc_test::BlockOf(9, 4096);
      ASSERT_TRUE(second->Write(KeyOf(9), block.data(), 4096));
      ASSERT_TRUE(second->Close());
    }
    std::shared_ptr<LocalCache::ILocalCache> cache(OpenStore(config, "D:\\lc", 64));
    ASSERT_NE(cache, nullptr) << LogText();
    // Opening calls, of the second writer too, are dropped here, so the single start and stop
    // below are the run's.
    library.Clear();
    const std::size_t mark = LogText().size();
    LocalCacheVerifier verifier;
    // With an empty volume list no snapshot device is asked for, so a null function will do.
    ASSERT_TRUE(verifier.Start(config, kSystemId, "nonbusinesshours", cache, {}, nullptr));
    for (int i = 0; i < 6000 && verifier.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    verifier.Stop();
    // The count is asserted before the first element is read, since indexing an empty list would
    // be undefined.
    ASSERT_EQ(library.CallsOf("rerid_verification_start").size(), 1u);
    EXPECT_EQ(library.CallsOf("rerid_verification_start")[0].args[1], c.threshold);
    ASSERT_EQ(library.CallsOf("rerid_verification_stop_and_compact").size(), 1u);
    EXPECT_EQ(library.CallsOf("rerid_verification_stop_and_compact")[0].args[1], c.maxAge);
    const std::string agentLog = LogText().substr(mark);
    if (c.warning) {
      EXPECT_NE(agentLog.find(c.warning), std::string::npos) << agentLog;
    }
    else EXPECT_EQ(agentLog.find("Invalid LOCAL_CACHE_COMPACTION"), std::string::npos) << agentLog;
    // Nothing used is nothing missing: a success.
    const LocalCache::OptionalVerificationStats stats = LocalCache::LoadVerificationStats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->status, rezeze::LocalCacheVerificationStatus::Success);
    // No volume means no used bytes; the share of found blocks must not be worked out by dividing
    // by this 0.
    EXPECT_EQ(stats->numberOfUsedBytes, 0);
  }
}

}  // namespace
