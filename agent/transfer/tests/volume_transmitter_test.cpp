// The volume transmitter over an NTFS fixture volume and its shadow copies, the real pool, workers and
// completion port, the real control files, and the appliance stand-in on loopback: a full pass, then
// an incremental one after a file was rewritten, as the backup cycle runs them and ends the job.
#include "agent/transfer/volume_transmitter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "agent/local_cache/tests/local_cache_test_support.h"
#include "agent/transfer/workers/worker_pool.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/process/run_command.h"
#include "winsim/clock/clock.h"
#include "winsim/storage/shadow_copies.h"

// Failures name the settings field by field.
static void PrintTo(const TransmitterSettings& s, std::ostream* out) {
  *out << "{sendDumpsNext " << s.sendDumpsNext << ", useZirovad " << s.useZirovad << ", testZirovad " << s.testZirovad
       << ", incrementalSendsPunches " << s.incrementalSendsPunches << ", testFilesToKeep " << s.testFilesToKeep
       << ", localCacheConfigured " << s.localCacheConfigured << ", allowSelfHealing " << s.allowSelfHealing
       << ", lists " << s.listIgnored << s.listSkipped << s.listStaged << s.listIntended << s.listTransmitted << "}";
}

namespace {

namespace fs = std::filesystem;
using conn_test::ConnTest;

constexpr std::uint64_t kBlock = 65536;
constexpr char kGuid[] = "7a0c2e11-0000-4000-8000-00000000beef";

class VolumeTransmitterTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    fixture_ = testbed::InstallNtfsFixture("ntfs-c4k", Folder());
    CLogManager::GetInstance().SetVerbose(true);
    StartAppliance();
    ASSERT_TRUE(StartWorkers(4, true, workers_));
    TransferSettings settings;
    settings.host = "localhost";
    settings.port = appliance_->AgentPort();
    ASSERT_TRUE(BufferManager::GetInstance()->Connect(settings));
    volume_.volume.uuid = WideToUtf8(fixture_.volumeName);
    volume_.volume.fileSystemName = "NTFS";
    volume_.objectName = fixture_.volumeName;
    base_ = WideToUtf8(MakeControlFileBase(fixture_.volumeName, AssignWideFromUtf8(kGuid)));
  }
  void TearDown() override {
    if (!workers_.workers.empty()) StopWorkers(workers_);
    BufferManager::DestroyInstance();
    ConnTest::TearDown();
  }

  // A shadow copy of the volume as it is now, as the snapshot manager lists it.
  SnapshotInfo Snapshot(const std::string& id) {
    winsim::storage::ShadowCopy copy;
    EXPECT_EQ(winsim::storage::CreateShadowCopy(fixture_.volumeName, &copy), 0u);
    SnapshotInfo info;
    info.snapshotId = id;
    info.sourceVolumeName = volume_.volume.uuid;
    info.shadowCopyDeviceName = "\\\\?\\GLOBALROOT" + WideToUtf8(copy.DevicePath());
    images_[id] = copy.image;
    return info;
  }

  // Every file and folder record of the live volume gets an LSN of its own, as a used volume has.
  void GiveRecordsLsns() {
    for (const testbed::ManifestEntry& e : testbed::NtfsManifest(fixture_.image))
      testbed::PatchRecordLsn(fixture_.image, e.record, 1000 + e.record);
  }
  // Without `settings` the transmitter reads them from rezeze.cfg.
  std::unique_ptr<AsyncVolumeTransmitter> Start(std::vector<SnapshotInfo> snapshots, std::uint32_t flags,
                                                const std::string& applianceName, std::uint32_t mbps = 0,
                                                std::optional<TransmitterSettings> settings = std::nullopt) {
    return std::make_unique<AsyncVolumeTransmitter>(workers_.port, kGuid, volume_, std::move(snapshots), nullptr,
                                                    applianceName, flags, IgnorePatterns{}, mbps, mbps, info_, nullptr,
                                                    std::move(settings));
  }
  void WaitForEnd(AsyncVolumeTransmitter& transmitter) {
    while (transmitter.IsRunning()) winsim::Sleep(20);
    BufferManager& pool = transmitter.pool();
    while (pool.freeCount() != pool.bufferCount()) winsim::Sleep(10);
  }

  // One job: the transmitter runs to its end, the pool drains, its hash queue is flushed and the
  // job ends as a successful one does, the newest snapshot's id standing as the appliance's name of
  // the backup (the name the next job is given).
  std::unique_ptr<AsyncVolumeTransmitter> RunJob(std::vector<SnapshotInfo> snapshots, std::uint32_t flags,
                                                 const std::string& applianceName,
                                                 std::optional<TransmitterSettings> settings = std::nullopt) {
    const std::string completedName = snapshots.empty() ? "" : snapshots.back().snapshotId;
    std::unique_ptr<AsyncVolumeTransmitter> transmitter =
        Start(std::move(snapshots), flags, applianceName, 0, std::move(settings));
    EXPECT_TRUE(transmitter->IsRunning());
    WaitForEnd(*transmitter);
    if (transmitter->IsHashWriteFileUsable()) {
      CVolTransmitterCommon::PooledBuffer buffer = transmitter->GetPooledBuffer();
      EXPECT_EQ(transmitter->Flush(buffer.get()), 0);
    }
    if (transmitter->GetState() == kTransmitterCompleted) {
      transmitter->CommitScratchFiles();
      transmitter->DeleteStateFile();
      transmitter->SaveSnapshotName(completedName);
      transmitter->DeleteTransferBitmap();
    }
    return transmitter;
  }

  // The blocks of the volume holding a used cluster, from an independent reader of $Bitmap.
  std::set<std::uint64_t> UsedBlocks(const fs::path& image) {
    const std::optional<std::string> bitmap = testbed::disk_tools::NtfsCat(image, "$Bitmap");
    EXPECT_TRUE(bitmap.has_value());
    std::set<std::uint64_t> blocks;
    if (!bitmap) return blocks;
    for (std::uint64_t c = 0; c < bitmap->size() * 8; ++c)
      if ((*bitmap)[c / 8] >> (c % 8) & 1) blocks.insert(c * 4096 / kBlock);
    return blocks;
  }
  // The offsets of the puts of the volume's image, in the journal from entry `from` on.
  std::set<std::uint64_t> PutOffsets(std::size_t from) {
    std::set<std::uint64_t> offsets;
    const std::vector<testbed::JournalEntry> journal = appliance_->Journal();
    for (std::size_t i = from; i < journal.size(); ++i) {
      const testbed::JournalEntry& e = journal[i];
      if (e.method != "put" && e.method != "putCompressed") continue;
      const std::string data = e.Arg("volumeData");  // "Data(volumeId=..., ..., dataOffset=N, ...)"
      if (data.rfind("Data(volumeId=" + base_ + ",", 0) != 0) continue;
      const std::size_t at = data.find("dataOffset=");
      if (at != std::string::npos) offsets.insert(std::stoull(data.substr(at + 11)));
    }
    return offsets;
  }
  static std::string B3sum(const std::string& bytes) {
    const testbed::CommandResult r = testbed::RunProgram({"b3sum", "--raw"}, bytes);
    return r.out;
  }

  testbed::NtfsFixture fixture_;
  WorkerPool workers_;
  VolumeEx volume_;
  SystemInfo info_;
  std::string base_;
  std::map<std::string, fs::path> images_;
};

TEST_F(VolumeTransmitterTest, FullThenIncrementalSendExactlyWhatChanged) {
  const std::uint32_t full = BackupFlags::kTransmitVolume | BackupFlags::kFullBackup | BackupFlags::kDiscardControlFiles;
  const SnapshotInfo first = Snapshot("{00000000-0000-4000-8000-000000000001}");
  std::unique_ptr<AsyncVolumeTransmitter> pass = RunJob({first}, full, "");
  ASSERT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
  EXPECT_EQ(pass->GetProgress().second, 0);
  pass.reset();

  // Every used block and the last one as the snapshot holds them.
  const std::string source = testbed::ReadAll(images_[first.snapshotId]);
  const std::string stored = appliance_->VolumeBytes(base_);
  std::set<std::uint64_t> used = UsedBlocks(images_[first.snapshotId]);
  // The NTFS volume's bytes: its boot sector's sector count (the backup boot sector lies behind).
  std::uint64_t sectors = 0;
  for (int i = 7; i >= 0; --i) sectors = sectors << 8 | static_cast<unsigned char>(source[0x28 + i]);
  const std::uint64_t volumeBytes = sectors * 512;
  const std::uint64_t lastBlock = (volumeBytes - 1) / kBlock;
  ASSERT_GE(stored.size(), volumeBytes);
  used.insert(lastBlock);
  for (std::uint64_t b : used) {
    const std::uint64_t length = std::min<std::uint64_t>(kBlock, volumeBytes - b * kBlock);
    EXPECT_TRUE(stored.compare(b * kBlock, length, source, b * kBlock, length) == 0) << "block " << b;
  }
  // The committed hash file holds each sent block's digest, as b3sum gives it.
  const fs::path hashFile = Folder() / (base_ + "_hash.bin");
  const std::string hashes = testbed::ReadAll(hashFile);
  ASSERT_EQ(hashes.size(), (lastBlock + 1) * 32);
  int checked = 0;
  for (std::uint64_t b : used) {
    if (b == lastBlock) continue;  // may be short
    EXPECT_EQ(hashes.substr(b * 32, 32), B3sum(source.substr(b * kBlock, kBlock))) << "block " << b;
    if (++checked == 8) break;
  }
  EXPECT_FALSE(fs::exists(Folder() / (base_ + "_state.bin")));

  // Rewrite the 300 KiB file with other bytes and give its record a newer LSN.
  std::uint64_t record = 0;
  std::string path;
  for (const testbed::ManifestEntry& e : testbed::NtfsManifest(fixture_.image))
    if (e.clusters * 4096 >= 300 * 1024 && e.path.find('$') == std::string::npos) record = e.record, path = e.path;
  ASSERT_NE(record, 0u);
  const fs::path content = Folder() / "content.bin";
  testbed::WriteAll(content, std::string(300 * 1024, 'z'));
  const testbed::CommandResult copy =
      testbed::RunProgram({"ntfscp", "-f", "-q", fixture_.image.string(), content.string(), path.substr(1)});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  testbed::PatchRecordLsn(fixture_.image, record, 5000);
  const SnapshotInfo second = Snapshot("{00000000-0000-4000-8000-000000000002}");

  const std::size_t before = appliance_->Journal().size();
  pass = RunJob({first, second}, BackupFlags::kTransmitVolume, first.snapshotId);
  ASSERT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
  pass.reset();
  const std::string next = testbed::ReadAll(images_[second.snapshotId]);
  const std::set<std::uint64_t> sent = PutOffsets(before);
  // Only blocks whose bytes changed go out (the last block always does) ...
  for (std::uint64_t offset : sent) {
    const std::uint64_t b = offset / kBlock;
    if (b == lastBlock) continue;
    EXPECT_FALSE(next.compare(offset, kBlock, source, offset, kBlock) == 0) << "unchanged block " << b << " sent";
  }
  // ... and the rewritten file's blocks are among them, stored as the second snapshot holds them.
  const std::string after = appliance_->VolumeBytes(base_);
  std::size_t fileBlocks = 0;
  for (std::uint64_t b = 0; b <= lastBlock; ++b) {
    if (next.compare(b * kBlock, kBlock, std::string(kBlock, 'z')) != 0) continue;
    ++fileBlocks;
    EXPECT_TRUE(sent.count(b * kBlock)) << "block " << b;
    EXPECT_TRUE(after.compare(b * kBlock, kBlock, next, b * kBlock, kBlock) == 0) << "block " << b;
  }
  EXPECT_GE(fileBlocks, 3u);
  EXPECT_LT(sent.size(), used.size() / 2);
  EXPECT_NE(CConfigFile::GetInstance("default", "rezeze.cfg").GetValue("SEND_DUMPS_NEXT"), "true");
}

// A stop in the middle of a full pass: the transmitter still ends completed, the paused job's state
// names the lowest block still pending, and the resume job sends what is left.
TEST_F(VolumeTransmitterTest, AStoppedPassResumesWithTheBlocksLeft) {
  GiveRecordsLsns();
  const SnapshotInfo first = Snapshot("{00000000-0000-4000-8000-00000000000a}");
  const std::uint32_t full = BackupFlags::kTransmitVolume | BackupFlags::kFullBackup | BackupFlags::kDiscardControlFiles;
  // 1 MB/s: some 16 blocks a second, so the stop comes long before the end.
  std::unique_ptr<AsyncVolumeTransmitter> pass = Start({first}, full, "", 1);
  ASSERT_TRUE(appliance_->WaitForCalls("put", 4, std::chrono::seconds(120)));
  pass->RequestStop();
  WaitForEnd(*pass);
  EXPECT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
  CVolTransmitterCommon::PooledBuffer buffer = pass->GetPooledBuffer();
  ASSERT_EQ(pass->Flush(buffer.get()), 0);
  buffer.reset();
  // The job ends paused: the volume is still to do, its state saved with the transfer bitmap.
  pass->SetTransmitVolume(true);
  ASSERT_TRUE(pass->SaveState(true));
  const ControlFilePaths paths = pass->controlFiles().paths();
  const std::set<std::uint64_t> firstSent = PutOffsets(0);
  pass.reset();

  CChunkBitmap pending(0, false);
  ASSERT_TRUE(pending.Load(paths.transferBitmap));
  ASSERT_GT(pending.Count(), 0);
  const std::string state = testbed::ReadAll(paths.stateFile);
  EXPECT_NE(state.find("transmitVolume=1\r\n"), std::string::npos) << state;
  EXPECT_NE(state.find("transmitedVolumeBlockIndex=" + std::to_string(pending.FindFirstSet()) + "\r\n"),
            std::string::npos)
      << state;

  const std::size_t before = appliance_->Journal().size();
  pass = RunJob({first}, BackupFlags::kTransmitVolume | BackupFlags::kResume, "");
  ASSERT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
  pass.reset();
  const std::set<std::uint64_t> resumed = PutOffsets(before);
  const std::string source = testbed::ReadAll(images_[first.snapshotId]);
  const std::string stored = appliance_->VolumeBytes(base_);
  std::size_t missing = 0;
  for (std::uint64_t b : UsedBlocks(images_[first.snapshotId])) {
    if (!firstSent.count(b * kBlock) && !resumed.count(b * kBlock)) ++missing;
    if ((b + 1) * kBlock <= stored.size()) {
      EXPECT_TRUE(stored.compare(b * kBlock, kBlock, source, b * kBlock, kBlock) == 0) << "block " << b;
    }
  }
  EXPECT_EQ(missing, 0u);
  // Of the blocks sent before the stop only the last block and those from the saved index on (sent
  // while a lower block was still in flight) go again.
  const std::uint64_t lastOffset = *firstSent.rbegin();
  std::size_t again = 0, expected = 1;
  for (std::uint64_t offset : firstSent) {
    again += resumed.count(offset);
    if (offset != lastOffset && offset / kBlock >= static_cast<std::uint64_t>(pending.FindFirstSet())) ++expected;
  }
  EXPECT_EQ(again, expected);
}

// A put the appliance refuses for good: the transmitter fails with the reason in its error text and
// ends, whatever the boot-record step does after it.
TEST_F(VolumeTransmitterTest, ARefusedPutFailsTheTransmitter) {
  const SnapshotInfo first = Snapshot("{00000000-0000-4000-8000-00000000000b}");
  for (int i = 0; i < 3; ++i) appliance_->Script("put", testbed::Reaction{});
  testbed::Reaction refuse = testbed::Reaction::Invalid(1, "disk full");
  refuse.always = true;
  appliance_->Script("put", refuse);
  std::unique_ptr<AsyncVolumeTransmitter> pass =
      RunJob({first}, BackupFlags::kTransmitVolume | BackupFlags::kFullBackup | BackupFlags::kDiscardControlFiles, "");
  EXPECT_EQ(pass->GetState(), kTransmitterFailed);
  EXPECT_EQ(pass->GetError().rfind("==>", 0), 0u) << pass->GetError();
  EXPECT_NE(pass->GetError().find("disk full"), std::string::npos) << pass->GetError();
  appliance_->ClearScript();
}

// Self-healing: blocks the local cache verification found missing are read again by the next
// incremental pass though unchanged (so they reach the cache again); a missing-blocks bitmap of
// another size adds nothing.
TEST_F(VolumeTransmitterTest, MissingCacheBlocksAreSentAgainByTheNextIncrementalPass) {
  GiveRecordsLsns();
  const SnapshotInfo first = Snapshot("{00000000-0000-4000-8000-00000000000c}");
  std::unique_ptr<AsyncVolumeTransmitter> pass =
      RunJob({first}, BackupFlags::kTransmitVolume | BackupFlags::kFullBackup | BackupFlags::kDiscardControlFiles, "");
  ASSERT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
  const ControlFilePaths paths = pass->controlFiles().paths();
  const std::int64_t blocks = static_cast<std::int64_t>(testbed::ReadAll(paths.hash).size() / 32);
  pass.reset();
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");

  // Two blocks no change detection selects: free ones, below the last block.
  const std::set<std::uint64_t> used = UsedBlocks(images_[first.snapshotId]);
  std::vector<std::uint64_t> free;
  for (std::uint64_t block = static_cast<std::uint64_t>(blocks) - 2; free.size() < 2 && block > 0; --block)
    if (!used.count(block)) free.push_back(block);
  ASSERT_EQ(free.size(), 2u);
  const std::uint64_t a = free[0], b = free[1];
  enum class File { kBits, kNoBits, kOtherSize, kGarbage };
  // A pass learns of the local cache from the settings value it is given, or without one from
  // LOCAL_CACHE_PATH in rezeze.cfg.
  const struct {
    bool cache;
    bool fromFile;
    File file;
    std::int64_t added;
    const char* line;
  } rows[] = {
      {false, false, File::kBits, 0, "LocalCache is disabled, skip self-healing."},
      {true, true, File::kBits, 2, "Applying LocalCache missing blocks bitmap with 2 non-zero blocks."},
      {true, false, File::kNoBits, 0, "LocalCache self-healing: no missing blocks detected, skipping healing."},
      {true, false, File::kOtherSize, 0, "Missing blocks bitmap contains unexpected number of elements"},
      {true, false, File::kGarbage, 0, "Failed to load missing blocks bitmap "},
  };
  std::int64_t unhealed = -1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    std::optional<TransmitterSettings> settings;
    if (row.fromFile) {
      config.SetValue("LOCAL_CACHE_PATH", row.cache ? "D:\\lc" : "");
      ASSERT_TRUE(config.Sync());
    } else {
      settings.emplace().localCacheConfigured = row.cache;
    }
    CChunkBitmap missing((blocks + 7) / 8 + (row.file == File::kOtherSize ? 1 : 0), false);
    if (row.file != File::kNoBits) {
      missing.BitmapSet(static_cast<std::int64_t>(a));
      missing.BitmapSet(static_cast<std::int64_t>(b));
    }
    ASSERT_TRUE(missing.Save(paths.localCacheMissingBlocks));
    if (row.file == File::kGarbage) testbed::WriteAll(WideToUtf8(paths.localCacheMissingBlocks), "not a bitmap");
    pass = RunJob({first}, BackupFlags::kTransmitVolume, first.snapshotId, settings);
    ASSERT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
    const std::int64_t selected = pass->GetProgress().first;
    pass.reset();
    EXPECT_EQ(Count(LogText(), row.line), 1u);
    // The same unchanged snapshot every time: only healing selects more.
    if (unhealed < 0) unhealed = selected;
    EXPECT_EQ(selected, unhealed + row.added);
  }
}

// The transfer bitmap file is rewritten by every 258th flush while the volume is still to do; the
// flushes between write only the state values.
TEST_F(VolumeTransmitterTest, EveryTwoHundredFiftyEighthFlushSavesTheTransferBitmap) {
  const SnapshotInfo first = Snapshot("{00000000-0000-4000-8000-00000000000d}");
  std::unique_ptr<AsyncVolumeTransmitter> pass =
      Start({first}, BackupFlags::kTransmitVolume | BackupFlags::kFullBackup | BackupFlags::kDiscardControlFiles, "");
  WaitForEnd(*pass);
  ASSERT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
  const std::wstring bitmap = pass->controlFiles().paths().transferBitmap;
  pass->SetTransmitVolume(true);
  const std::uint32_t already = pass->flushCount();
  ASSERT_LE(already, AsyncVolumeTransmitter::kFlushesPerBitmapSave);
  std::filesystem::remove(WideToUtf8(bitmap));
  for (std::uint32_t i = already; i <= AsyncVolumeTransmitter::kFlushesPerBitmapSave; ++i) {
    ASSERT_EQ(pass->Flush(nullptr), 0);
    ASSERT_FALSE(std::filesystem::exists(WideToUtf8(bitmap))) << "flush " << i + 1;
  }
  ASSERT_EQ(pass->Flush(nullptr), 0);  // the 258th
  EXPECT_TRUE(std::filesystem::exists(WideToUtf8(bitmap)));
  EXPECT_EQ(pass->flushCount(), 0u);
}

// The progress the backup cycle polls: {0, 0} until the pass knows its blocks, then {blocks,
// blocks} until the transfer bitmap is installed, then {selected, remaining} with remaining going
// down, and remaining 0 once completed.
TEST_F(VolumeTransmitterTest, ProgressGoesFromNothingToTheBlocksToTheSelectedOnes) {
  const SnapshotInfo first = Snapshot("{00000000-0000-4000-8000-000000000011}");
  std::unique_ptr<AsyncVolumeTransmitter> pass =
      Start({first}, BackupFlags::kTransmitVolume | BackupFlags::kFullBackup | BackupFlags::kDiscardControlFiles, "",
            1);  // 1 MB/s: the pass takes seconds
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  while (pass->IsRunning()) {
    const std::pair<std::int64_t, std::int64_t> now = pass->GetProgress();
    if (seen.empty() || seen.back() != now) seen.push_back(now);
    winsim::Sleep(5);
  }
  WaitForEnd(*pass);
  ASSERT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
  const std::pair<std::int64_t, std::int64_t> last = pass->GetProgress();
  EXPECT_EQ(last.second, 0);
  const std::int64_t selected = last.first;
  const std::int64_t blocks =
      static_cast<std::int64_t>(testbed::ReadAll(pass->controlFiles().paths().scratchHash).size() / 32);
  ASSERT_GT(blocks, selected);
  std::string text;
  for (const auto& [total, remaining] : seen) text += "{" + std::to_string(total) + "," + std::to_string(remaining) + "} ";
  // Only these shapes, in this order, remaining never growing once the selection is known.
  int phase = 0;
  std::int64_t previous = selected;
  for (const auto& [total, remaining] : seen) {
    if (total == 0 && remaining == 0) {
      EXPECT_EQ(phase, 0) << text;
    } else if (total == blocks && remaining == blocks) {
      EXPECT_LE(phase, 1) << text;
      phase = 1;
    } else {
      EXPECT_EQ(total, selected) << text;
      EXPECT_LE(remaining, previous) << text;
      previous = remaining;
      phase = 2;
    }
  }
  EXPECT_EQ(phase, 2) << text;
}

// Blocks that never complete: the wait before the lists gives up after six passes of 10 s, each
// followed by a flush, with "Timed out" (on the manual clock, so at once).
// A block whose read fails is read again a sector at a time, two attempts 100 ms apart each: with 40
// bad sectors that outlasts the pause after the boot records. The pass ends only with its outcome:
// failed with the read's code when read errors are not ignored, else completed with the block put
// (its bad sectors as zeros), never completed while the block is still unsent.
TEST_F(VolumeTransmitterTest, AFailedReadDecidesThePassEvenWhenItsRereadOutlastsTheFinalPause) {
  const std::set<std::int64_t> clusters = testbed::disk_tools::NtfsFileClusters(fixture_.image, "big.bin");
  ASSERT_FALSE(clusters.empty());
  const std::uint64_t block = static_cast<std::uint64_t>(*clusters.begin()) * 4096 / kBlock + 1;
  ASSERT_TRUE(clusters.count(static_cast<std::int64_t>(block * kBlock / 4096)));
  testbed::SetShadowCopyFaults(Folder(), R"({"C:": {"bad_ranges": [{"offset": )" + std::to_string(block * kBlock) +
                                             R"(, "length": 20480, "error": 23}]}})");
  const struct {
    bool ignoreReadErrors;
    std::int32_t state;
  } cases[] = {{false, kTransmitterFailed}, {true, kTransmitterCompleted}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignoreReadErrors ? "read errors ignored" : "read errors not ignored");
    StopWorkers(workers_);
    ASSERT_TRUE(StartWorkers(4, c.ignoreReadErrors, workers_));
    const std::size_t from = appliance_->Journal().size();
    const SnapshotInfo snapshot = Snapshot("{00000000-0000-4000-8000-00000000002" + std::to_string(n++) + "}");
    std::unique_ptr<AsyncVolumeTransmitter> pass =
        Start({snapshot}, BackupFlags::kTransmitVolume | BackupFlags::kFullBackup | BackupFlags::kDiscardControlFiles, "");
    // What the cycle sees when the transmitter ends, before the pool drains.
    while (pass->IsRunning()) winsim::Sleep(5);
    const std::int32_t state = pass->GetState();
    const bool put = PutOffsets(from).count(block * kBlock) != 0;
    EXPECT_EQ(state, c.state) << pass->GetError();
    EXPECT_EQ(pass->ReadsInFlight(), 0);
    if (c.ignoreReadErrors) {
      EXPECT_TRUE(put) << "block " << block;
    } else {
      EXPECT_NE(pass->GetError().find("Error code 23, "), std::string::npos) << pass->GetError();
    }
    WaitForEnd(*pass);
  }
}

TEST_F(VolumeTransmitterTest, TheWaitForTheTransferGivesUpAfterSixPasses) {
  const SnapshotInfo first = Snapshot("{00000000-0000-4000-8000-000000000010}");
  std::unique_ptr<AsyncVolumeTransmitter> pass =
      Start({first}, BackupFlags::kTransmitVolume | BackupFlags::kFullBackup | BackupFlags::kDiscardControlFiles, "");
  WaitForEnd(*pass);  // the job not ended: the hash files stay open
  ASSERT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
  const std::int64_t blocks =
      static_cast<std::int64_t>(testbed::ReadAll(pass->controlFiles().paths().scratchHash).size() / 32);
  StopWorkers(workers_);  // no other thread may use the clock while a manual one is installed
  {
    winsim::ManualClock clock;
    clock.EndWaitsAtOnce(std::chrono::milliseconds(AsyncVolumeTransmitter::kWaitPassMs));
    CChunkBitmap stuck((blocks + 7) / 8, false);
    stuck.BitmapSet(3);
    pass->SetTransferBitmap(stuck, (blocks + 7) / 8, blocks);
    EXPECT_EQ(pass->WaitForTransmission(), 0);
    std::size_t passes = 0;
    for (std::chrono::milliseconds wait : clock.WaitsBegun()) passes += wait.count() == AsyncVolumeTransmitter::kWaitPassMs;
    EXPECT_EQ(passes, 6u);
    EXPECT_EQ(Count(LogText(), "AsyncVolumeTransmitter::WaitForTransmission: Timed out."), 1u);
    pass.reset();
  }
}

// A volume without an NTFS reader (the FAT32 ESP of the UEFI machine): every used cluster is sent,
// and the used blocks stay for the garbage cleaning, so an unchanged incremental pass punches no
// used block.
TEST_F(VolumeTransmitterTest, AFatVolumeKeepsItsUsedBlocksForTheGarbageCleaning) {
  testbed::InstallReadyMachine("uefi", Folder());
  VolumeEx esp;
  esp.volume.uuid = "\\\\?\\Volume{5e1f0d15-c0de-4a11-9001-000000000001}\\";
  esp.volume.fileSystemName = "FAT32";
  esp.objectName = AssignWideFromUtf8(esp.volume.uuid);
  volume_ = esp;
  base_ = WideToUtf8(MakeControlFileBase(esp.objectName, AssignWideFromUtf8(kGuid)));
  winsim::storage::ShadowCopy copy;
  ASSERT_EQ(winsim::storage::CreateShadowCopy(esp.objectName, &copy), 0u);
  SnapshotInfo snapshot;
  snapshot.snapshotId = "{00000000-0000-4000-8000-00000000000f}";
  snapshot.shadowCopyDeviceName = "\\\\?\\GLOBALROOT" + WideToUtf8(copy.DevicePath());
  std::unique_ptr<AsyncVolumeTransmitter> pass = RunJob(
      {snapshot}, BackupFlags::kTransmitVolume | BackupFlags::kFullBackup | BackupFlags::kDiscardControlFiles, "");
  ASSERT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
  pass.reset();
  const std::string source = testbed::ReadAll(copy.image);
  const std::string stored = appliance_->VolumeBytes(base_);
  // The area in front of the clusters (boot sectors and FATs) is always sent.
  ASSERT_GE(stored.size(), kBlock);
  EXPECT_TRUE(stored.compare(0, kBlock, source, 0, kBlock) == 0);

  TransmitterSettings punching;
  punching.incrementalSendsPunches = true;
  pass = RunJob({snapshot}, BackupFlags::kTransmitVolume, snapshot.snapshotId, punching);
  ASSERT_EQ(pass->GetState(), kTransmitterCompleted) << pass->GetError();
  pass.reset();
  const std::string punched = appliance_->WithState([](testbed::ManagerState& state) {
    std::string elements;
    for (const rezeze::PunchMany& request : state.punchManyRequests)
      for (const auto& e : request.elements) elements += std::to_string(e.offset) + "+" + std::to_string(e.length) + " ";
    return elements;
  });
  // At most the last block, which holds no used cluster here and is sent again by every pass.
  const std::uint64_t last = (source.size() - 1) / kBlock * kBlock;
  EXPECT_TRUE(punched.empty() || punched == std::to_string(last) + "+65536 ") << punched;
}

// The settings a pass takes from rezeze.cfg: each key with its default and its own way of reading text.
class TransmitterSettingsTest : public ConnTest {};

TEST_F(TransmitterSettingsTest, TheLoaderReadsEachKeyWithItsDefault) {
  // One key a row: its value lands in its own field and nowhere else.
  const struct {
    const char* file;
    TransmitterSettings expected;
  } rows[] = {
      {"", {}},
      {"SEND_DUMPS_NEXT=true\n", {.sendDumpsNext = true}},
      {"USE_ZIROVAD=true\n", {.useZirovad = true}},
      {"TEST_ZIROVAD=true\n", {.testZirovad = true}},
      {"INC_SEND_PUNCHS=false\n", {.incrementalSendsPunches = false}},
      {"TEST_FILES_TO_KEEP=12\n", {.testFilesToKeep = 12}},
      {"TEST_FILES_TO_KEEP=0\n", {.testFilesToKeep = 0}},
      {"LOCAL_CACHE_PATH=D:\\lc\n", {.localCacheConfigured = true}},
      {"LOCAL_CACHE_VERIFY_ALLOW_SELF_HEALING=false\n", {.allowSelfHealing = false}},
      {"LIST_IGNORED=true\n", {.listIgnored = true}},
      {"LIST_SKIPPED=true\n", {.listSkipped = true}},
      {"LIST_STAGED=true\n", {.listStaged = true}},
      {"LIST_INTENDED=true\n", {.listIntended = true}},
      {"LIST_TRANSMITTED=true\n", {.listTransmitted = true}},
      // Only "true" and "false" count: other text is the key's default, and an empty number is 5.
      {"SEND_DUMPS_NEXT=True\nUSE_ZIROVAD=TRUE\nTEST_ZIROVAD=1\nINC_SEND_PUNCHS=no\nTEST_FILES_TO_KEEP=\n"
       "LOCAL_CACHE_PATH=\nLOCAL_CACHE_VERIFY_ALLOW_SELF_HEALING=0\nLIST_IGNORED=yes\nLIST_TRANSMITTED=True\n",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    testbed::WriteAll(Folder() / "rezeze.cfg", row.file);
    CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
    ASSERT_TRUE(config.Load());
    EXPECT_EQ(TransmitterSettings::Load(config), row.expected);
  }
}

// With the local cache: every block the pass read lands in the real store under the digest that the
// committed hash file keeps for it.
class VolumeTransmitterCacheTest : public lc_test::LocalCacheTest {};
using lc_test::RealLibrary;

TEST_F(VolumeTransmitterCacheTest, TheCacheHoldsEveryDigestOfTheHashFile) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  CConfigFile& config = Config("NUM_CONNECTIONS=4\r\n");
  Record(RealLibrary());
  std::shared_ptr<LocalCache::ILocalCache> cache = OpenStore(config, "D:\\lc", 16);
  ASSERT_NE(cache, nullptr) << LogText();
  const testbed::NtfsFixture fixture = testbed::InstallNtfsFixture("ntfs-c4k", Folder());
  StartAppliance();
  WorkerPool workers;
  ASSERT_TRUE(StartWorkers(4, true, workers));
  TransferSettings settings;
  settings.host = "localhost";
  settings.port = appliance_->AgentPort();
  ASSERT_TRUE(BufferManager::GetInstance()->Connect(settings));
  VolumeEx volume;
  volume.volume.uuid = WideToUtf8(fixture.volumeName);
  volume.objectName = fixture.volumeName;
  winsim::storage::ShadowCopy copy;
  ASSERT_EQ(winsim::storage::CreateShadowCopy(fixture.volumeName, &copy), 0u);
  SnapshotInfo snapshot;
  snapshot.snapshotId = "{00000000-0000-4000-8000-00000000000e}";
  snapshot.shadowCopyDeviceName = "\\\\?\\GLOBALROOT" + WideToUtf8(copy.DevicePath());
  const SystemInfo info;
  std::wstring hashPath;
  {
    AsyncVolumeTransmitter pass(workers.port, kGuid, volume, {snapshot}, nullptr, "",
                                BackupFlags::kTransmitVolume | BackupFlags::kFullBackup |
                                    BackupFlags::kDiscardControlFiles,
                                IgnorePatterns{}, 0, 0, info, cache);
    while (pass.IsRunning()) winsim::Sleep(20);
    BufferManager& pool = pass.pool();
    while (pool.freeCount() != pool.bufferCount()) winsim::Sleep(10);
    ASSERT_EQ(pass.GetState(), kTransmitterCompleted) << pass.GetError();
    CVolTransmitterCommon::PooledBuffer buffer = pass.GetPooledBuffer();
    ASSERT_EQ(pass.Flush(buffer.get()), 0);
    buffer.reset();
    pass.CommitScratchFiles();
    hashPath = pass.controlFiles().paths().hash;
  }
  StopWorkers(workers);
  const std::string hashes = testbed::ReadAll(WideToUtf8(hashPath));
  std::vector<LocalCache::BlockKey> keys;
  for (std::size_t at = 0; at + 32 <= hashes.size(); at += 32) {
    if (hashes.compare(at, 32, std::string(32, '\0')) == 0) continue;
    LocalCache::BlockKey key;
    std::copy(hashes.begin() + static_cast<std::ptrdiff_t>(at), hashes.begin() + static_cast<std::ptrdiff_t>(at + 32),
              key.begin());
    keys.push_back(key);
  }
  ASSERT_GT(keys.size(), 10u);
  const std::optional<LocalCache::KeySet> found = cache->Read(keys);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), std::set<LocalCache::BlockKey>(keys.begin(), keys.end()).size());
  cache->Close();
  BufferManager::DestroyInstance();
}

}  // namespace
