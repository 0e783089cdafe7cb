// The volume transmitter over an NTFS fixture volume and its shadow copies, the real pool, workers and
// completion port, the real control files, and the appliance stand-in on loopback: a full pass, then
// an incremental one after a file was rewritten, as the backup cycle runs them and ends the job.
#include "agent/transfer/volume_transmitter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "agent/transfer/control_files/control_file_names.h"
#include "agent/transfer/workers/worker_pool.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/process/run_command.h"
#include "winsim/clock/clock.h"
#include "winsim/storage/shadow_copies.h"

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
  std::unique_ptr<AsyncVolumeTransmitter> Start(std::vector<SnapshotInfo> snapshots, std::uint32_t flags,
                                                const std::string& applianceName, std::uint32_t mbps = 0) {
    return std::make_unique<AsyncVolumeTransmitter>(workers_.port, kGuid, volume_, std::move(snapshots), nullptr,
                                                    applianceName, flags, IgnorePatterns{}, mbps, mbps, info_, nullptr);
  }
  void WaitForEnd(AsyncVolumeTransmitter& transmitter) {
    while (transmitter.IsRunning()) winsim::Sleep(20);
    BufferManager& pool = transmitter.pool();
    while (pool.freeCount() != pool.bufferCount()) winsim::Sleep(10);
  }

  // One job: the transmitter runs to its end, the pool drains, its hash queue is flushed and the
  // job ends as a successful one does.
  std::unique_ptr<AsyncVolumeTransmitter> RunJob(std::vector<SnapshotInfo> snapshots, std::uint32_t flags,
                                                 const std::string& applianceName) {
    std::unique_ptr<AsyncVolumeTransmitter> transmitter = Start(std::move(snapshots), flags, applianceName);
    EXPECT_TRUE(transmitter->IsRunning());
    WaitForEnd(*transmitter);
    if (transmitter->IsHashWriteFileUsable()) {
      CVolTransmitterCommon::PooledBuffer buffer = transmitter->GetPooledBuffer();
      EXPECT_EQ(transmitter->Flush(buffer.get()), 0);
    }
    if (transmitter->GetState() == kTransmitterCompleted) {
      transmitter->CommitScratchFiles();
      transmitter->DeleteStateFile();
      transmitter->SaveSnapshotName();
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
    if ((b + 1) * kBlock <= stored.size())
      EXPECT_TRUE(stored.compare(b * kBlock, kBlock, source, b * kBlock, kBlock) == 0) << "block " << b;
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

}  // namespace
