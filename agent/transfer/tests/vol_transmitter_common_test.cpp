// The transmitter's read path over the storage layer's shadow-copy device, the real pool, workers
// and completion port, and the appliance stand-in on loopback: the read loop, the last block, the
// synchronous rereads (unreadable sectors arrive as zeros), the truncate and the device opening.
#include "agent/transfer/vol_transmitter_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "agent/transfer/workers/worker_pool.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/send_image/transmitter_standin.h"
#include "winsim/clock/clock.h"
#include "winsim/json/json_parse.h"
#include "winsim/memory/aligned_buffer.h"

namespace {

using conn_test::ConnTest;

constexpr std::uint32_t kBlock = 65536;
constexpr char kVolumeId[] = "sys_c";

// Holds what a transmitter needs: a simulated machine, the appliance, the pool, a completion port
// and, by default, workers. A test writes device faults first and then calls Start, which opens
// the volume. Overlapped reads finish after ReadLoop returns, so a test calls WaitForBuffers
// before it looks at the appliance.
class ReadPathTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    testbed::InstallReadyMachine("bios1", Folder());
    testbed::WriteAll(Folder() / "rezeze.cfg", "NUM_CONNECTIONS=8\nIGNORE_READ_ERRORS=true\n");
    CLogManager::GetInstance().SetVerbose(true);
    StartAppliance();
  }
  void TearDown() override {
    // The transmitter goes first because it uses the pool and the port. The branch without workers
    // closes the port Start made on its own; port 0 means there is none to close.
    transmitter_.reset();
    if (!workers_.workers.empty()) StopWorkers(workers_);
    else if (workers_.port != 0) winsim::CloseCompletionPort(workers_.port);
    // The pool is a singleton, so it is removed here to keep its connections and settings out of
    // the next test.
    BufferManager::DestroyInstance();
    ConnTest::TearDown();
  }

  // Replaces the faults of the profile's first volume as a whole; nothing is merged with earlier
  // ones. Parse returns an error text, empty on success. A failed ASSERT leaves only this helper,
  // not the calling test.
  void SetFaults(const std::string& json) {
    const auto file = Folder() / "machine_profile.json";
    picojson::value profile, faults;
    ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(file), profile), "");
    ASSERT_EQ(winsim::json::Parse(json, faults), "");
    profile.get("storage").get("volumes").get<picojson::array>()[0].get<picojson::object>()["faults"] = faults;
    testbed::WriteAll(file, profile.serialize());
  }

  // Pool, workers and a connected transmitter with both handles open on C:. The synchronous paths
  // need no workers (`withWorkers` false: a port of its own), so a test clock can run beneath them.
  void Start(std::int64_t startOffset = 0, const std::wstring& device = L"\\\\.\\C:", bool withWorkers = true) {
    std::shared_ptr<BufferManager> pool = BufferManager::GetInstance();
    if (withWorkers) {
      ASSERT_TRUE(StartWorkers(4, true, workers_));
    } else {
      // Without workers nothing takes packets off this port, so a test that issues overlapped
      // reads must drain it itself.
      workers_.port = winsim::CreateIoCompletionPort(1);
    }
    TransferSettings settings;
    settings.host = "localhost";
    settings.port = appliance_->AgentPort();
    ASSERT_TRUE(pool->Connect(settings));
    VolumeEx volume;
    // Reads stay relative to the volume, while offsets sent to the appliance are shifted by this
    // start: with 1048576, volume byte 0 is stored at 1048576.
    volume.volume.volumeStartOffset = startOffset;
    volume.volume.mountPointNames = {"C:\\"};
    transmitter_ = std::make_unique<testbed::TransmitterStandIn>(volume, L"sys_c", workers_.port);
    // OpenVolume returns true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(transmitter_->OpenVolume(device)) << transmitter_->GetError();
    // Needs the open handle, so it comes after OpenVolume.
    geometry_ = GetVolumeGeometryFromWindows(device, *transmitter_->syncHandle(), kBlock);
    ASSERT_TRUE(geometry_);
  }
  // All buffers being free again means that no read or send is still under way. It never returns
  // if a buffer is lost.
  void WaitForBuffers() {
    BufferManager& pool = transmitter_->pool();
    while (pool.freeCount() != pool.bufferCount()) winsim::Sleep(10);
  }
  // The volume's bytes at [offset, offset + length), zero where unreadable.
  std::string Source(std::uint64_t offset, std::uint32_t length) {
    std::string bytes(length, '\0');
    winsim::AlignedBuffer sector(512);  // the handle is unbuffered
    for (std::uint32_t at = 0; at < length; at += 512) {
      std::uint32_t done = 0;
      if (transmitter_->syncHandle()->ReadAt(offset + at, sector.data(), 512, &done) == 0)
        std::memcpy(bytes.data() + at, sector.data(), 512);
    }
    return bytes;
  }
  // Gives an empty string when the image is too short, so callers check the size before they cut
  // pieces out of it.
  std::string Stored(std::uint64_t offset, std::uint32_t length) {
    const std::string image = appliance_->VolumeBytes(kVolumeId);
    if (image.size() < offset + length) return {};
    return image.substr(offset, length);
  }

  // Its port is used even when no workers run.
  WorkerPool workers_;
  std::unique_ptr<testbed::TransmitterStandIn> transmitter_;
  std::optional<VolumeGeometry> geometry_;
};

TEST_F(ReadPathTest, ReadLoopReadsEachSetBlockOnceAligned) {
  Start();
  // The size is in bytes, rounded up: 9 blocks need 2 bytes.
  CChunkBitmap bitmap((geometry_->blockCount + 7) / 8, false);
  // Neighbours such as 0, 1, 2 and 100, 101 show that adjoining blocks are not merged into longer
  // reads.
  const std::int64_t blocks[] = {0, 1, 2, 7, 100, 101, 300};
  for (std::int64_t b : blocks) bitmap.BitmapSet(b);
  EXPECT_TRUE(transmitter_->ReadLoop(bitmap));
  // Checked before the wait: the loop itself clears the bits as it issues reads, not the later
  // completions.
  EXPECT_EQ(bitmap.Count(), 0);
  WaitForBuffers();
  std::vector<std::uint64_t> offsets;
  for (const auto& read : transmitter_->overlappedHandle()->ReadLog()) {
    EXPECT_TRUE(read.overlapped);
    EXPECT_EQ(read.length, kBlock);
    EXPECT_EQ(read.offset % kBlock, 0u);
    offsets.push_back(read.offset);
  }
  // Sorted so that the check asks which blocks were read, not in which order.
  std::sort(offsets.begin(), offsets.end());
  std::vector<std::uint64_t> expected;
  for (std::int64_t b : blocks) expected.push_back(b * kBlock);
  EXPECT_EQ(offsets, expected);
  for (std::int64_t b : blocks) {
    EXPECT_EQ(appliance_->PutCount(kVolumeId, b * kBlock), 1) << b;
    // Comparing inside EXPECT_TRUE keeps 64 KiB of binary data out of a failure message.
    EXPECT_TRUE(Stored(b * kBlock, kBlock) == Source(b * kBlock, kBlock)) << b;
  }
  EXPECT_EQ(Count(LogText(), "Read for volume sys_c: "), 1u);

}

TEST_F(ReadPathTest, ReadLoopStopsWhenTheSnapshotVanishes) {
  Start();
  // Three reads succeed, then the device fails with error 2, the code in the expected log line.
  transmitter_->overlappedHandle()->SetVanishAfter(3, 2);
  CChunkBitmap bitmap((geometry_->blockCount + 7) / 8, false);
  bitmap.SetRange(0, std::int64_t{10});
  EXPECT_FALSE(transmitter_->ReadLoop(bitmap));
  WaitForBuffers();
  EXPECT_EQ(Count(LogText(), "Reason: snapshot was deleted, moved or inaccessible. (0x00000002)"), 1u) << LogText();
  // Ten blocks less the three that were read: the block whose read failed keeps its bit.
  EXPECT_EQ(bitmap.Count(), 7);
}

TEST_F(ReadPathTest, CancelledReadLoopIssuesNoRead) {
  Start();
  CChunkBitmap bitmap((geometry_->blockCount + 7) / 8, false);
  bitmap.SetRange(0, std::int64_t{10});
  transmitter_->RequestStop();
  // A stop is not a failure: the loop returns true and, like the truncate below, does nothing.
  EXPECT_TRUE(transmitter_->ReadLoop(bitmap));
  EXPECT_TRUE(transmitter_->overlappedHandle()->ReadLog().empty());
  EXPECT_EQ(transmitter_->TruncateTo(4096), 0);
  EXPECT_EQ(Count(LogText(), "Truncate to size"), 0u);
}

TEST_F(ReadPathTest, ReadLimitFollowsThePassKind) {
  Start();
  EXPECT_EQ(transmitter_->SetReadSpeedLimit(10, 50, true), 10u);
  EXPECT_EQ(transmitter_->readThrottle().step(), 1048576);  // a tenth of 10 MiB/s
  EXPECT_EQ(transmitter_->SetReadSpeedLimit(10, 50, false), 50u);
  // A tenth of 50 MiB/s, as the incremental limit applies when isFull is false.
  EXPECT_EQ(transmitter_->readThrottle().step(), 5242880);
  EXPECT_EQ(transmitter_->SetReadSpeedLimit(10, 0, false), 0u);
  CChunkBitmap bitmap((geometry_->blockCount + 7) / 8, false);
  bitmap.SetRange(0, std::int64_t{64});
  // With a limit of 0 the loop still reads all 64 blocks.
  EXPECT_TRUE(transmitter_->ReadLoop(bitmap));
  WaitForBuffers();
  EXPECT_EQ(transmitter_->overlappedHandle()->ReadLog().size(), 64u);
}

// At 10 MiB/s every step of 1 MiB (16 blocks) sleeps 100 ms less the 10 ms the reference speed of
// 100 MiB/s needs for it: 64 blocks, four pauses of 90 ms.
TEST_F(ReadPathTest, ReadLimitOfTenMiBPerSecondSleepsItsShare) {
  // Stands before Start, so everything that waits beneath the transmitter runs on this clock.
  winsim::ManualClock clock;
  clock.EndWaitsAtOnce(std::chrono::milliseconds(1));
  Start(0, L"\\\\.\\C:", false);  // the workers' timed waits would move the clock: a drain instead
  // Takes the workers' place: it pulls completed reads off the port and returns their buffers
  // unsent. Without it no buffer would come back and WaitForBuffers would never end.
  std::thread drain([this] {
    for (;;) {
      winsim::CompletionPacket packet;
      winsim::GetQueuedCompletionStatus(workers_.port, &packet, winsim::kInfinite);
      // The packet without an overlapped pointer is the end mark posted below.
      if (packet.overlapped == nullptr) return;
      transmitter_->pool().PutBuffer(static_cast<AsyncOverLapped*>(packet.overlapped));
    }
  });
  EXPECT_EQ(transmitter_->SetReadSpeedLimit(10, 50, true), 10u);
  // Waits begun during the setup are left out, so only the read loop's pauses are compared.
  const std::size_t before = clock.WaitsBegun().size();
  CChunkBitmap bitmap((geometry_->blockCount + 7) / 8, false);
  bitmap.SetRange(0, std::int64_t{64});
  EXPECT_TRUE(transmitter_->ReadLoop(bitmap));
  const std::vector<std::chrono::milliseconds> waits = clock.WaitsBegun();
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin() + static_cast<std::ptrdiff_t>(before), waits.end()),
            std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(90)));
  // 64 blocks are 4 MiB, exactly four steps, so nothing is left owing.
  EXPECT_EQ(transmitter_->readThrottle().debt(), 0);
  WaitForBuffers();
  // Posted only once all buffers are back, so the drain cannot end with a read still outstanding.
  // The join then keeps the thread from using the fixture during its teardown.
  winsim::PostQueuedCompletionStatus(workers_.port, 0, 0, nullptr);
  drain.join();
  EXPECT_EQ(transmitter_->overlappedHandle()->ReadLog().size(), 64u);
}

TEST_F(ReadPathTest, LastBlockOfAWholeNumberOfBlocks) {
  Start(1048576);
  VolumeGeometry g = *geometry_;
  // Cuts the volume to whole blocks. With 512-byte sectors a block has 128: 1000 sectors hold 7
  // whole blocks, which makes 896 sectors. The last block is then full and starts at v - kBlock.
  g.totalSectors = (g.totalSectors * g.bytesPerSector / kBlock) * (kBlock / g.bytesPerSector);
  const std::uint64_t v = g.totalSectors * g.bytesPerSector;
  EXPECT_EQ(transmitter_->SendLastBlock(g), 0);
  // The put carries the volume's start offset; the source is read without it.
  EXPECT_EQ(appliance_->PutCount(kVolumeId, 1048576 + v - kBlock), 1);
  EXPECT_TRUE(Stored(1048576 + v - kBlock, kBlock) == Source(v - kBlock, kBlock));
  // A layout without sectors has no last block to place: it fails without a read or a send.
  const std::size_t reads = transmitter_->syncHandle()->ReadLog().size();
  EXPECT_EQ(transmitter_->SendLastBlock(VolumeGeometry{}), 1);
  EXPECT_EQ(transmitter_->syncHandle()->ReadLog().size(), reads);
  EXPECT_EQ(Count(LogText(), "sys_c: last block is unreadable."), 1u);
}

TEST_F(ReadPathTest, LastBlockShortenedPastUnreadableSectors) {
  testbed::InstallReadyMachine("bios1", Folder());
  // This first start only serves to learn the geometry, from which the faults' offsets are worked
  // out.
  Start();
  VolumeGeometry g = *geometry_;
  g.totalSectors = (g.totalSectors * g.bytesPerSector / kBlock) * (kBlock / g.bytesPerSector);
  const std::uint64_t v = g.totalSectors * g.bytesPerSector;
  // The volume is closed before the profile changes and opened again afterwards, so that the new
  // faults apply.
  transmitter_.reset();
  // The last three sectors, 3 * 512 = 1536 bytes, fail with error 23, which is the 0x17 in the log
  // line.
  SetFaults(R"({"bad_ranges": [{"offset": )" + std::to_string(v - 3 * 512) + R"(, "length": 1536, "error": 23}]})");
  Start();
  EXPECT_EQ(transmitter_->SendLastBlock(g), 0);
  EXPECT_EQ(Count(LogText(), "sys_c: unexpected length for last block. (0x00000017)"), 1u);
  EXPECT_EQ(appliance_->PutCount(kVolumeId, v - kBlock), 1);
  // Only the readable front is compared, 65536 - 1536 = 64000 bytes; the block was still sent at
  // its usual offset.
  EXPECT_TRUE(Stored(v - kBlock, kBlock - 1536) == Source(v - kBlock, kBlock - 1536));

  transmitter_.reset();
  SetFaults(R"({"bad_ranges": [{"offset": )" + std::to_string(v - kBlock) + R"(, "length": 65536, "error": 23}]})");
  Start();
  // With the whole block unreadable there is no shorter length to fall back to, so the call fails.
  EXPECT_EQ(transmitter_->SendLastBlock(g), 1);
  EXPECT_EQ(Count(LogText(), "sys_c: last block is unreadable."), 1u);
}

TEST_F(ReadPathTest, UnreadableSectorsOfAResentBlockArriveAsZeros) {
  // Bytes 1024 to 2047 of block 5, its sectors 2 and 3.
  SetFaults(R"({"bad_ranges": [{"offset": )" + std::to_string(5 * kBlock + 1024) + R"(, "length": 1024, "error": 23}]})");
  winsim::ManualClock clock;
  clock.EndWaitsAtOnce(std::chrono::milliseconds(1));
  Start(0, L"\\\\.\\C:", false);
  // The block is read in pieces of 512 bytes, so the fault costs two sectors and not the whole
  // block.
  EXPECT_EQ(transmitter_->ResendBlock(5, kBlock, 512), 0);
  // One line for the block, although two of its sectors failed.
  EXPECT_EQ(Count(LogText(), "sys_c: failed while reading block 5 again. Backup allowed to continue."), 1u);
  const std::string stored = Stored(5 * kBlock, kBlock);
  ASSERT_EQ(stored.size(), kBlock);
  EXPECT_EQ(stored.substr(1024, 1024), std::string(1024, '\0'));
  EXPECT_TRUE(stored.substr(0, 1024) == Source(5 * kBlock, 1024));
  EXPECT_TRUE(stored.substr(2048) == Source(5 * kBlock + 2048, kBlock - 2048));
  // Two sectors, each two attempts with a 100 ms pause after each.
  EXPECT_EQ(clock.WaitsBegun(), std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(100)));

  // A stale buffer's bytes never reach the appliance: the failed piece is zeros.
  std::vector<unsigned char> target(512, 0xAB);
  // With the last argument true, a failed piece is filled with zeros and counts as read; with
  // false, as below, the same failure is reported.
  EXPECT_TRUE(transmitter_->ReadAtWithRetry(5 * kBlock + 1024, 512, target.data(), true));
  EXPECT_EQ(target, std::vector<unsigned char>(512, 0));
  // One more sector adds two more pauses to the four from before.
  EXPECT_EQ(clock.WaitsBegun(), std::vector<std::chrono::milliseconds>(6, std::chrono::milliseconds(100)));
  EXPECT_FALSE(transmitter_->ReadAtWithRetry(5 * kBlock + 1024, 512, target.data(), false));
}

TEST_F(ReadPathTest, TruncateSendsTheVolumesLength) {
  Start(1048576);
  EXPECT_EQ(transmitter_->Truncate(*geometry_), 0);
  // The length is where the cluster area ends plus the volume's start offset. The 64-bit factor
  // keeps clusters times cluster size from overflowing 32 bits.
  const std::uint64_t expected =
      geometry_->dataOffset + std::uint64_t{geometry_->bytesPerCluster} * geometry_->totalClusters + 1048576;
  std::size_t truncates = 0;
  for (const testbed::JournalEntry& e : appliance_->Journal()) {
    // The journal holds the appliance's other calls too, the connection's included.
    if (e.method != "truncate") continue;
    ++truncates;
    EXPECT_NE(e.Arg("trunc").find(std::to_string(expected)), std::string::npos) << e.Arg("trunc");
    EXPECT_NE(e.Arg("trunc").find("sys_c"), std::string::npos) << e.Arg("trunc");
  }
  EXPECT_EQ(truncates, 1u);
}

TEST_F(ReadPathTest, OpenFailuresAreReported) {
  Start();
  winsim::CloseCompletionPort(workers_.port);  // the workers end on the closed port
  // The device opens, but its handle cannot be tied to the closed port: error 6, an invalid
  // handle.
  EXPECT_TRUE(transmitter_->OpenVolume(L"\\\\.\\C:"));
  EXPECT_EQ(Count(LogText(), "An error ocurred while trying to CreateIoCompletionPort in registerToIOCP (0x00000006)"), 1u);
  EXPECT_NE(transmitter_->GetError().find("==>Failed to register snapshot in I/O completion port: \\\\.\\C:. (0x00000006)"),
            std::string::npos)
      << transmitter_->GetError();
  // The port is still closed, yet the missing snapshot is what gets reported, because opening the
  // device comes before the registration.
  EXPECT_TRUE(transmitter_->OpenVolume(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy77"));
  EXPECT_NE(transmitter_->GetError().find("==>Volume snapshot was deleted: \\\\?\\GLOBALROOT\\Device\\"
                                          "HarddiskVolumeShadowCopy77. (0x00000002)"),
            std::string::npos)
      << transmitter_->GetError();
}

// $BadClus names clusters 20 to 22 of a 4 KiB-cluster volume, and the device cannot read them: their
// block is read again sector by sector and sent with zeros there, once, and leaves the bitmap.
TEST_F(ReadPathTest, BadClustersAreResentWithZeros) {
  const testbed::NtfsFixture fixture = testbed::InstallNtfsFixture("ntfs-c4k", Folder());
  testbed::GiveBadClusters(fixture.image, 20, 3);
  // 81920 is 20 * 4096 and 12288 is 3 * 4096, the same clusters that $BadClus names.
  SetFaults(R"({"bad_ranges": [{"offset": 81920, "length": 12288, "error": 23}]})");
  // Cuts off the volume name's trailing backslash; with it, Windows would take the name for the
  // root directory and not the device.
  const std::wstring device = fixture.volumeName.substr(0, fixture.volumeName.size() - 1);
  winsim::ManualClock clock;
  clock.EndWaitsAtOnce(std::chrono::milliseconds(1));
  Start(0, device, false);
  newNTFS reader(device);
  std::unique_ptr<CChunkBitmap> bad = transmitter_->GetBadClusters(reader);
  ASSERT_TRUE(bad);
  // This bitmap counts clusters, not blocks: three bits for clusters 20 to 22.
  EXPECT_EQ(bad->Count(), 3);
  EXPECT_TRUE(bad->Get(20) && bad->Get(21) && bad->Get(22));

  CChunkBitmap bitmap((geometry_->blockCount + 7) / 8, false);
  bitmap.SetRange(0, std::int64_t{4});
  EXPECT_EQ(transmitter_->ProcessBadClusters(bitmap, reader), 0);
  // A 64 KiB block holds 16 clusters, so clusters 20 to 22 all lie in block 1. Only its bit is
  // cleared, which leaves three of the four.
  EXPECT_FALSE(bitmap.Get(1));
  EXPECT_EQ(bitmap.Count(), 3);
  EXPECT_EQ(appliance_->PutCount(kVolumeId, kBlock), 1);
  EXPECT_EQ(Count(LogText(), "sys_c: there are 3 bad clusters."), 1u);
  EXPECT_EQ(Count(LogText(), "sys_c: failed while reading block 1 again. Backup allowed to continue."), 1u);
  const std::string stored = Stored(kBlock, kBlock);
  // A short image yields an empty string, and the substr calls below would throw on it.
  ASSERT_EQ(stored.size(), kBlock);
  // Cluster 20 is the fifth in block 1, so the zeros start at 4 * 4096 = 16384 and end at 28672.
  EXPECT_EQ(stored.substr(16384, 12288), std::string(12288, '\0'));
  EXPECT_TRUE(stored.substr(0, 16384) == Source(kBlock, 16384));
  EXPECT_TRUE(stored.substr(28672) == Source(kBlock + 28672, kBlock - 28672));
}

// The whole pass over a fixture volume: the last block, the bad clusters' block and the read loop;
// the stand-in's image equals the source, with zeros where the device cannot read.
TEST_F(ReadPathTest, TransmitBlocksSendsEveryPendingBlockAndTheLastOne) {
  const testbed::NtfsFixture fixture = testbed::InstallNtfsFixture("ntfs-c4k", Folder());
  testbed::GiveBadClusters(fixture.image, 20, 3);
  SetFaults(R"({"bad_ranges": [{"offset": 81920, "length": 12288, "error": 23}]})");
  const std::wstring device = fixture.volumeName.substr(0, fixture.volumeName.size() - 1);
  Start(0, device);
  newNTFS reader(device);
  const std::optional<VolumeGeometry> ntfs = GetVolumeGeometryFromNtfs(reader, kBlock);
  ASSERT_TRUE(ntfs);
  CChunkBitmap bitmap((ntfs->blockCount + 7) / 8, false);
  // The end is exclusive, so the bit of the last block stays clear; were it set, that block would
  // be sent twice and fail the count below.
  bitmap.SetRange(0, static_cast<std::int64_t>(ntfs->blockCount) - 1);  // the last block goes on its own
  EXPECT_EQ(transmitter_->TransmitBlocks(bitmap, *ntfs, &reader), 0) << transmitter_->GetError();
  EXPECT_EQ(bitmap.Count(), 0);
  WaitForBuffers();
  const std::uint64_t v = ntfs->totalSectors * ntfs->bytesPerSector;
  const std::string stored = appliance_->VolumeBytes(kVolumeId);
  ASSERT_EQ(stored.size(), v);
  // Source leaves zeros where the device cannot read, just what the resend puts there. Its length
  // is 32 bits wide, so this holds for a volume below 4 GiB.
  EXPECT_TRUE(stored == Source(0, static_cast<std::uint32_t>(v)));
  // Covers all three ways a block can travel: the read loop, the bad clusters' resend and the last
  // block's own send. None may overlap another.
  for (std::uint64_t b = 0; b < ntfs->blockCount; ++b)
    ASSERT_EQ(appliance_->PutCount(kVolumeId, static_cast<std::int64_t>(b * kBlock)), 1) << b;
  // The bad clusters' block went the synchronous way, not through an overlapped read.
  for (const auto& read : transmitter_->overlappedHandle()->ReadLog()) EXPECT_NE(read.offset, kBlock);
}

}  // namespace
