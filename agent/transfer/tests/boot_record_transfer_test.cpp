// The boot volume's sends around its volume pass, on built machines over the storage layer, the real
// pool, workers and completion port, and the appliance stand-in on loopback: the system partition of
// a two-partition MBR install into the boot volume's image, the MBR images, and the GPT dumps,
// partition text and GPT images that reassemble with the boot volume into a sound disk.
#include "agent/transfer/boot_record_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/disks/installation_info.h"
#include "agent/transfer/workers/worker_pool.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/send_image/transmitter_standin.h"
#include "winsim/clock/clock.h"
#include "winsim/machine/system_facts.h"

namespace {

namespace fs = std::filesystem;
namespace tools = testbed::disk_tools;
using conn_test::ConnTest;
using testbed::Reaction;

constexpr std::uint64_t kBlock = 65536;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr char kGuid[] = "5e1f0d15-0000-4000-8000-00000000abcd";

// The boot volume's transmitter as far as these sends need it.
class Owner : public testbed::TransmitterStandIn {
 public:
  explicit Owner(winsim::PortHandle port) : TransmitterStandIn(VolumeEx{}, L"boot", port) {}
};

class BootRecordTransferTest : public ConnTest {
 protected:
  void TearDown() override {
    owner_.reset();
    if (!workers_.workers.empty()) StopWorkers(workers_);
    BufferManager::DestroyInstance();
    ConnTest::TearDown();
  }

  // The machine, its installation record and boot sector in `info_`, and a connected pool.
  void Start(const char* machine, bool uefi) {
    fs::remove_all(Folder() / "registry");  // an earlier case's machine
    testbed::InstallReadyMachine(machine, Folder());
    ASSERT_EQ(winsim::SeedRegistryFromProfile(), 0u);
    CLogManager::GetInstance().SetVerbose(true);
    installation_ = disk_manager::GetInstallationInfo(uefi);
    ASSERT_TRUE(installation_.has_value()) << LogText();
    info_.installationLayout = disk_manager::ToInstallationLayout(*installation_);
    const InstallationLayout& layout = info_.installationLayout;
    std::optional<disk_manager::OsDiskMbr> mbr =
        disk_manager::ReadOsDiskMbr(layout.bootDiskId, layout.bootStartOffset, layout.keepSystemPartitionEntry);
    ASSERT_TRUE(mbr.has_value()) << LogText();
    info_.osDiskMbr = *mbr;
    StartAppliance();
    ASSERT_TRUE(StartWorkers(4, true, workers_));
    TransferSettings settings;
    settings.host = "localhost";
    settings.port = appliance_->AgentPort();
    ASSERT_TRUE(BufferManager::GetInstance()->Connect(settings));
    owner_ = std::make_unique<Owner>(workers_.port);
    base_ = WideToUtf8(MakeControlFileBase(AssignWideFromUtf8(layout.bootVolumeName), AssignWideFromUtf8(kGuid)));
    flat_ = Folder() / "flat.img";
    testbed::FlattenDisk(Folder(), 0, flat_);
    disk_ = testbed::ReadAll(flat_);
  }
  BootRecordTransfer Transfer(bool bootable = true) { return BootRecordTransfer(*owner_, info_, kGuid, base_, bootable); }
  void WaitForBuffers() {
    BufferManager& pool = owner_->pool();
    while (pool.freeCount() != pool.bufferCount()) winsim::Sleep(10);
  }
  std::string Stored(const std::string& name) const { return appliance_->VolumeBytes(name); }

  WorkerPool workers_;
  std::unique_ptr<Owner> owner_;
  std::optional<disk_manager::InstallationInfo> installation_;
  SystemInfo info_;
  std::string base_;
  fs::path flat_;
  std::string disk_;
};

TEST_F(BootRecordTransferTest, LayoutTable) {
  Owner owner(0);
  const struct Row {
    int kind;
    bool gpt, behind, flag, bootable;
    std::uint64_t system, boot;
    bool due;
    const char* target;
    std::uint64_t start, truncate;
  } rows[] = {
      {InstallationLayout::kSinglePartition, false, false, true, true, 0, 1 * kMiB, false, "", 0, 0},
      {InstallationLayout::kDifferentDisks, false, false, true, true, 1 * kMiB, 1 * kMiB, false, "", 0, 0},
      {InstallationLayout::kTwoPartitions, false, false, true, true, 1 * kMiB, 9 * kMiB, true, "base", 1 * kMiB, 0},
      {InstallationLayout::kTwoPartitions, false, true, true, true, 65 * kMiB, 1 * kMiB, true, "base", 65 * kMiB,
       8 * kMiB},
      {InstallationLayout::kTwoPartitions, false, false, false, true, 1 * kMiB, 9 * kMiB, false, "base", 1 * kMiB, 0},
      {InstallationLayout::kTwoPartitions, false, false, true, false, 1 * kMiB, 9 * kMiB, false, "base", 1 * kMiB, 0},
      // GPT without dumps that are due: no pass; the target still follows the partition's side.
      {InstallationLayout::kTwoPartitions, true, false, true, true, 1 * kMiB, 100 * kMiB, false,
       "base_GPTEFIDump.rbi", 1 * kMiB, 0},
      {InstallationLayout::kTwoPartitions, true, true, true, true, 180 * kMiB, 100 * kMiB, false,
       "base_GPTBKPDump.rbi", 0, 0},
  };
  for (const Row& row : rows) {
    SystemInfo info;
    info.installationLayout.kind = row.kind;
    info.installationLayout.isGpt = row.gpt;
    info.installationLayout.bootBehindSystem = row.behind;
    info.installationLayout.systemStartOffset = row.system;
    info.installationLayout.systemLength = 8 * kMiB;
    info.installationLayout.bootStartOffset = row.boot;
    BootRecordTransfer transfer(owner, info, kGuid, "base", row.bootable);
    SCOPED_TRACE(std::to_string(&row - rows));
    EXPECT_EQ(transfer.IsSystemVolumePassDue(row.flag), row.due);
    if (row.kind != InstallationLayout::kTwoPartitions) continue;
    const BootRecordTransfer::SystemTarget target = transfer.ChooseSystemTarget();
    EXPECT_EQ(target.name, row.target);
    EXPECT_EQ(target.startOffset, row.start);
    EXPECT_EQ(target.truncateLength, row.truncate);
  }
  owner.RequestStop();
  SystemInfo info;
  info.installationLayout.kind = InstallationLayout::kTwoPartitions;
  EXPECT_FALSE(BootRecordTransfer(owner, info, kGuid, "base", true).IsSystemVolumePassDue(true));
}

// Two partitions on an MBR disk, the system partition behind C:: its used blocks land in C:'s image
// at their disk offset, the image ends with the partition, and the MBR images follow.
TEST_F(BootRecordTransferTest, MbrSystemPartitionBehindBootGoesIntoTheBootImageThenTheMbrImages) {
  ASSERT_NO_FATAL_FAILURE(Start("bios-system-after", false));
  const InstallationLayout& layout = info_.installationLayout;
  ASSERT_EQ(layout.kind, InstallationLayout::kTwoPartitions);
  ASSERT_TRUE(layout.bootBehindSystem);
  ASSERT_FALSE(layout.isGpt);
  ASSERT_EQ(layout.systemStartOffset, 65 * kMiB);
  ASSERT_EQ(layout.systemLength, 8 * kMiB);
  BootRecordTransfer transfer = Transfer();
  ASSERT_TRUE(transfer.IsSystemVolumePassDue(true));
  ASSERT_EQ(transfer.TransmitSystemVolume(0, 0), 0) << owner_->GetError();
  WaitForBuffers();
  ASSERT_EQ(transfer.TransmitBootRecords(), 0) << owner_->GetError();
  WaitForBuffers();
  EXPECT_EQ(owner_->GetError(), "");

  const std::string image = Stored(base_);
  ASSERT_EQ(image.size(), layout.systemStartOffset + layout.systemLength);
  // The used clusters by an independent reader of the partition's own bitmap.
  const fs::path part = Folder() / "system.img";
  testbed::WriteAll(part, disk_.substr(layout.systemStartOffset, layout.systemLength));
  const std::optional<std::string> bitmap = tools::NtfsCat(part, "$Bitmap");
  ASSERT_TRUE(bitmap.has_value());
  const std::uint64_t cluster = std::stoull(tools::Fsntfsinfo(part)["Cluster block size"]);
  ASSERT_GT(cluster, 0u);
  // The NTFS volume ends one sector before the partition (its boot sector's count).
  std::uint64_t sectors = 0;
  for (int i = 7; i >= 0; --i) sectors = sectors << 8 | static_cast<unsigned char>(disk_[layout.systemStartOffset + 0x28 + i]);
  const std::uint64_t volumeBytes = sectors * 512;
  ASSERT_EQ(volumeBytes, layout.systemLength - 512);
  std::uint64_t checked = 0;
  for (std::uint64_t b = 0; b < layout.systemLength / kBlock; ++b) {
    bool used = false;
    for (std::uint64_t c = b * kBlock / cluster; c < (b + 1) * kBlock / cluster && !used; ++c)
      used = c / 8 < bitmap->size() && ((*bitmap)[c / 8] >> (c % 8) & 1);
    if (!used && b != layout.systemLength / kBlock - 1) continue;
    const std::uint64_t at = layout.systemStartOffset + b * kBlock;
    const std::uint64_t length = std::min(kBlock, volumeBytes - b * kBlock);
    EXPECT_TRUE(image.compare(at, length, disk_, at, length) == 0) << "block " << b;
    ++checked;
  }
  EXPECT_GT(checked, 2u);
  EXPECT_EQ(Count(LogText(), "Transmit System volume: "), 1u);

  // Sector 0 of the image is the patched boot sector; the backup holds the disk's own.
  EXPECT_TRUE(image.compare(0, 512, std::string(info_.osDiskMbr.patched.begin(), info_.osDiskMbr.patched.end())) == 0);
  EXPECT_EQ(Stored(base_ + "_MBRBackup.bin"), disk_.substr(0, 512));

  // The appliance refusing the MBR image: the boot records fail instead of passing without it.
  appliance_->Script("put", Reaction::Invalid(1, "refused"));
  EXPECT_EQ(transfer.TransmitBootRecords(), 1);
  EXPECT_NE(owner_->GetError().find("refused"), std::string::npos) << owner_->GetError();
}

// The UEFI machine with dumps due: the dump files, the partition text and the GPT images on the
// appliance form, with C:'s bytes between them, a disk that sgdisk accepts.
TEST_F(BootRecordTransferTest, GptDumpsPartitionTextAndImagesAssembleIntoASoundDisk) {
  ASSERT_NO_FATAL_FAILURE(Start("uefi", true));
  CConfigFile::GetInstance("default", "rezeze.cfg").SetValue("SEND_DUMPS_NEXT", "true");
  std::optional<CBootRecordDumps> dumps = CBootRecordDumps::Create(*installation_, L"Windows", true);
  ASSERT_TRUE(dumps.has_value());
  ASSERT_TRUE(dumps->IsSendDumpsNext());
  info_.bootRecordDumps = *dumps;
  const InstallationLayout& layout = info_.installationLayout;
  ASSERT_TRUE(layout.isGpt);
  ASSERT_EQ(layout.bootStartOffset, 100 * kMiB);

  BootRecordTransfer transfer = Transfer();
  // The ESP lies in front of C: on the same disk: its pass is due and writes into the head dump.
  ASSERT_EQ(layout.kind, InstallationLayout::kTwoPartitions);
  EXPECT_TRUE(transfer.IsSystemVolumePassDue(true));
  EXPECT_EQ(transfer.ChooseSystemTarget().name, base_ + "_GPTEFIDump.rbi");
  EXPECT_EQ(transfer.ChooseSystemTarget().startOffset, layout.systemStartOffset);
  ASSERT_EQ(transfer.TransmitSystemVolume(0, 0), 0) << owner_->GetError();
  WaitForBuffers();
  // The dumps are sent before the images that overwrite parts of them: the patched tables win.
  ASSERT_EQ(transfer.TransmitBootRecords(), 0) << owner_->GetError();
  WaitForBuffers();
  EXPECT_EQ(owner_->GetError(), "");

  const std::string head = Stored(base_ + "_GPTEFIDump.rbi");
  const std::string tail = Stored(base_ + "_GPTBKPDump.rbi");
  ASSERT_EQ(head.size(), 100 * kMiB);
  ASSERT_EQ(tail.size(), kMiB);
  EXPECT_EQ(Stored(base_ + ".rmt"), dumps->GetPartitionText());
  const GptPatcher& patcher = *dumps->patcher();
  const std::vector<std::uint8_t> primary = patcher.GetUnpatchedPrimaryImage();
  EXPECT_EQ(Stored(base_ + "_GPTBackup.bin"), std::string(primary.begin(), primary.end()));
  // Past the GPT image the head holds the disk's own bytes of the captured area.
  const std::vector<std::uint8_t> patched = patcher.GetPrimaryImage();
  EXPECT_TRUE(head.compare(patched.size(), kMiB - patched.size(), disk_, patched.size(), kMiB - patched.size()) == 0);

  // The ESP inside the head dump: its area in front of the clusters as on the disk, and a file
  // system that its own checker accepts.
  const std::string esp = head.substr(layout.systemStartOffset, 40 * kMiB);
  const std::uint64_t reserved = static_cast<unsigned char>(esp[0x0E]) | static_cast<unsigned char>(esp[0x0F]) << 8;
  const std::uint64_t fatSectors = static_cast<unsigned char>(esp[0x24]) | static_cast<unsigned char>(esp[0x25]) << 8 |
                                   static_cast<unsigned char>(esp[0x26]) << 16;
  const std::uint64_t front = (reserved + 2 * fatSectors) * 512;
  EXPECT_TRUE(esp.compare(0, front, disk_, layout.systemStartOffset, front) == 0);
  const fs::path espImage = Folder() / "esp.img";
  testbed::WriteAll(espImage, esp);
  const testbed::CommandResult fsck = testbed::RunProgram({"fsck.fat", "-n", espImage.string()});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out;

  const fs::path assembled = Folder() / "assembled.img";
  testbed::WriteAll(assembled, head + disk_.substr(layout.bootStartOffset, layout.bootLength) + tail);
  const std::string verify = tools::SgdiskVerify(assembled);
  EXPECT_NE(verify.find("No problems found."), std::string::npos) << verify;
  const std::optional<tools::Table> table = tools::SfdiskTable(assembled);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->entries.size(), 3u);

  // A buffer over one transfer buffer is refused with its warning.
  const std::vector<unsigned char> large(kBlock + 1, 0);
  EXPECT_EQ(transfer.SendBufferToRemoteFile(large.data(), static_cast<std::uint32_t>(large.size()), L"x", 0), 1);
  EXPECT_EQ(Count(LogText(), "Not enough buffer size for transfer to x. Need 65537"), 1u);

}

}  // namespace
