// The storage layer on every ready machine of mkmachine, against tools that share no code with it:
// the layout answer against sfdisk, sgdisk and fdisk -b 4096; each whole disk read through
// "\\.\PhysicalDriveN" against b3sum of the disk mkmachine flattened; the volume information against
// blkid; the NTFS volume data against ntfsinfo and fsntfsinfo, its free clusters against the zero bits
// of ntfscat's $Bitmap counted by Python.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "winsim/memory/aligned_buffer.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/disk_layout.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/storage_handle.h"
#include "winsim/storage/volume_queries.h"
#include "winsim/text/utf.h"

namespace winsim {
namespace {

namespace tools = testbed::disk_tools;
using storage::GetLe;

// A failing command only records a test failure; its output is still returned. The text keeps its
// trailing newline, so compare it with other Shell output or parse it as a number.
std::string Shell(const std::string& command) {
  testbed::CommandResult r = testbed::RunCommand(command);
  EXPECT_EQ(r.exitCode, 0) << command;
  return r.out;
}

// Reads 16 bytes at `bytes`. The cut from position 1 drops the opening brace and keeps the 36
// characters of the GUID, upper-cased because the results are compared as plain strings.
std::string GuidUpper(const char* bytes) {
  storage::GuidBytes g;
  std::memcpy(g.data(), bytes, 16);
  std::string text = WideToUtf8(storage::GuidText(g)).substr(1, 36);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// `entry` is the start of a 144-byte partition entry. The GPT name sits at byte 72 as at most 36
// UTF-16 units; a name using all 36 has no terminating zero, hence the bound on the count.
std::string NameAt(const char* entry) {
  std::u16string name;
  for (int c = 0; c < 36 && GetLe<std::uint16_t>(entry, 72 + 2 * c) != 0; ++c) name.push_back(GetLe<std::uint16_t>(entry, 72 + 2 * c));
  return WideToUtf8(Utf16ToWide(name));
}

// Sends a control without input and cuts the answer to the bytes reported as returned, so callers
// can check the length through size().
std::string Control(const StorageHandle& h, std::uint32_t code, std::uint32_t size) {
  std::string out(size, '\0');
  std::uint32_t returned = 0;
  EXPECT_EQ(DeviceIoControl(h, code, nullptr, 0, out.data(), size, &returned), kErrorSuccess) << code;
  out.resize(returned);
  return out;
}

// b3sum of the whole device, read through the layer in 4 MiB pieces.
std::string HashThroughLayer(const StorageHandle& h, std::uint64_t size, const std::filesystem::path& hashFile) {
  // b3sum reads the device's bytes from the pipe and writes its hash to a file, since a popen
  // stream goes one way only.
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(("b3sum --no-names - > '" + hashFile.string() + "'").c_str(), "w"),
                                            pclose);
  AlignedBuffer buffer(4 << 20);
  for (std::uint64_t at = 0; at < size;) {
    std::uint32_t done = 0;
    // The last piece is shortened to what remains: a 10 MiB device is read as 4, 4 and 2 MiB.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    // A successful read of zero bytes would leave `at` unchanged and loop forever, so it counts as
    // a failure. The returned text can equal no hash, which fails the caller's comparison.
    if (ReadFileAt(h, at, buffer.data(), n, &done) != kErrorSuccess || done == 0) return "read failed";
    std::fwrite(buffer.data(), 1, done, out.get());
    at += done;
  }
  // Closing the pipe gives b3sum its end of input and waits for it to exit; before that the hash
  // file may still be empty.
  out.reset();
  return Shell("cat '" + hashFile.string() + "'");
}

// One instance per ready machine, named by the test parameter.
class StorageOnReadyMachine : public ::testing::TestWithParam<std::string> {
 protected:
  // The machine has to be installed under the root before ReadMachine runs. The fatal assertion
  // keeps the test bodies from running with a null machine_.
  void SetUp() override {
    testbed::InstallReadyMachine(GetParam(), root_.path());
    storage::MachineRead read = storage::ReadMachine();
    ASSERT_TRUE(read.machine) << read.error;
    machine_ = read.machine;
  }
  testbed::TempMachineRoot root_;
  std::shared_ptr<const storage::Machine> machine_;
};

TEST_P(StorageOnReadyMachine, LayoutMatchesThePartitioningTools) {
  for (const storage::DiskModel& disk : machine_->disks) {
    const std::uint32_t n = disk.entry->number;
    const std::uint64_t ss = disk.entry->sectorSize;
    StorageHandle h;
    // Share mode 3 is read and write sharing together.
    ASSERT_EQ(CreateFileW(L"\\\\.\\PhysicalDrive" + std::to_wstring(n), kGenericRead, 3, kOpenExisting, 0, &h), 0u);
    // 18624 bytes hold the 48-byte header and 129 entries of 144 bytes: 48 + 129 * 144.
    const std::string layout = Control(h, kIoctlDiskGetDriveLayoutEx, 18624);
    ASSERT_GE(layout.size(), 48u);
    const std::uint32_t style = GetLe<std::uint32_t>(layout.data(), 0);
    const std::uint32_t count = GetLe<std::uint32_t>(layout.data(), 4);
    // The answer must end exactly after its last entry, which also keeps every entry(i) with i
    // below count inside the buffer.
    ASSERT_EQ(layout.size(), 48u + 144 * count);
    auto entry = [&](std::uint32_t i) { return layout.data() + 48 + 144 * i; };
    std::optional<tools::Table> table =
        ss == 512 ? tools::SfdiskTable(disk.entry->image) : tools::FdiskGptTable(disk.entry->image, disk.entry->sectorSize);
    // No table from the tool means an unpartitioned disk, which must answer as raw with no
    // entries.
    if (!table) {
      EXPECT_EQ(style, storage::kPartitionStyleRaw) << "disk " << n;
      EXPECT_EQ(count, 0u);
      continue;
    }
    if (table->label == "dos") {
      ASSERT_EQ(style, storage::kPartitionStyleMbr) << "disk " << n;
      char id[16];
      std::snprintf(id, sizeof id, "0x%08x", GetLe<std::uint32_t>(layout.data(), 8));
      EXPECT_EQ(table->id, id);
      // Slots above 4 are logical partitions, each described by a table of four entries of its
      // own. Two logical partitions therefore make 4 + 4 * 2 = 12 entries.
      std::uint32_t logicals = 0;
      for (const tools::TableEntry& e : table->entries) logicals += e.slot > 4 ? 1 : 0;
      EXPECT_EQ(count, 4 + 4 * logicals);
      for (const tools::TableEntry& e : table->entries) {
        // Primary slots 1 to 4 map to entries 0 to 3. A logical partition is the first entry of
        // its own group of four: slot 5 is entry 4, slot 6 is entry 8.
        const char* at = entry(e.slot <= 4 ? e.slot - 1 : 4 + 4 * (e.slot - 5));
        EXPECT_EQ(GetLe<std::uint64_t>(at, 8), e.start * ss) << "slot " << e.slot;
        EXPECT_EQ(GetLe<std::uint64_t>(at, 16), e.sectors * ss) << "slot " << e.slot;
        // The tool gives the MBR type as hexadecimal text, the layout as a single byte.
        EXPECT_EQ(GetLe<std::uint8_t>(at, 32), std::stoul(e.type, nullptr, 16)) << "slot " << e.slot;
        EXPECT_EQ(GetLe<std::uint8_t>(at, 33) != 0, e.bootable) << "slot " << e.slot;
      }
      continue;
    }
    ASSERT_EQ(style, storage::kPartitionStyleGpt) << "disk " << n;
    EXPECT_EQ(GuidUpper(layout.data() + 8), table->id);
    EXPECT_EQ(GetLe<std::uint64_t>(layout.data(), 24), table->firstLba * ss);
    // Both usable LBAs are inclusive, hence the + 1: 34 to 2014 are 1981 sectors.
    EXPECT_EQ(GetLe<std::uint64_t>(layout.data(), 32), (table->lastLba - table->firstLba + 1) * ss);
    // Fatal, because the loop below indexes the tool's entries by the layout's count. GPT entries
    // are paired by position, so the order has to agree as well.
    ASSERT_EQ(count, table->entries.size());
    for (std::uint32_t i = 0; i < count; ++i) {
      const tools::TableEntry& e = table->entries[i];
      const char* at = entry(i);
      EXPECT_EQ(GetLe<std::uint64_t>(at, 8), e.start * ss);
      EXPECT_EQ(GetLe<std::uint64_t>(at, 16), e.sectors * ss);
      EXPECT_EQ(GuidUpper(at + 32), e.type);
      EXPECT_EQ(GuidUpper(at + 48), e.uuid);
      EXPECT_EQ(NameAt(at), e.name);
      EXPECT_EQ(GetLe<std::uint64_t>(at, 64), e.attrs);
      if (ss != 512) continue;  // sgdisk takes files for 512-byte disks
      tools::SgdiskEntry sg = tools::SgdiskInfo(disk.entry->image, e.slot);
      EXPECT_EQ(GuidUpper(at + 32), sg.typeGuid);
      EXPECT_EQ(GuidUpper(at + 48), sg.uniqueGuid);
      EXPECT_EQ(NameAt(at), sg.name);
      EXPECT_EQ(GetLe<std::uint64_t>(at, 64), sg.attrs);
      EXPECT_EQ(GetLe<std::uint64_t>(at, 8), sg.firstSector * ss);
      // sgdisk states the first and last sector, both inclusive, where the layout states a length
      // in bytes.
      EXPECT_EQ(GetLe<std::uint64_t>(at, 16), (sg.lastSector - sg.firstSector + 1) * ss);
    }
  }
}

// Covers every byte up to the modelled disk size, whereas the layout test sees only the partition
// tables.
TEST_P(StorageOnReadyMachine, WholeDisksHashLikeTheirFlattenedImages) {
  for (const storage::DiskModel& disk : machine_->disks) {
    const std::uint32_t n = disk.entry->number;
    const std::filesystem::path flat = root_.path() / ("flat" + std::to_string(n) + ".img");
    testbed::FlattenDisk(root_.path(), static_cast<int>(n), flat);
    // The reference hash is taken first and the flat image deleted, so the large copy is gone
    // before the layer reads the disk. Both hashes come through Shell and carry the same newline.
    const std::string want = Shell("b3sum --no-names '" + flat.string() + "'");
    std::filesystem::remove(flat);
    StorageHandle h;
    ASSERT_EQ(CreateFileW(L"\\\\.\\PhysicalDrive" + std::to_wstring(n), kGenericRead, 3, kOpenExisting, 0, &h), 0u);
    EXPECT_EQ(HashThroughLayer(h, disk.size, root_.path() / "hash.txt"), want) << "disk " << n;
  }
}

TEST_P(StorageOnReadyMachine, VolumesMatchBlkidAndTheNtfsTools) {
  for (const storage::VolumeModel& volume : machine_->volumes) {
    // Without a trailing backslash the name opens the volume device; the volume information and
    // free space calls below get it with one.
    const std::wstring device = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::to_wstring(volume.entry->deviceNumber);
    const std::string where = WideToUtf8(device);
    // A volume whose information the machine fails or overrides on purpose answers as it is told.
    if (volume.entry->faults.information || volume.entry->overrides.fileSystem) continue;
    const std::map<std::string, std::string> blkid = tools::Blkid(volume.entry->image);
    VolumeInformation info;
    const WinError error = GetVolumeInformationW(device + L"\\", &info);
    // An empty answer from blkid means it recognises no file system, and the layer must say the
    // same through its error code.
    if (blkid.empty()) {
      EXPECT_EQ(error, kErrorUnrecognizedVolume) << where;
      continue;
    }
    ASSERT_EQ(error, kErrorSuccess) << where;
    EXPECT_EQ(WideToUtf8(info.label), blkid.count("LABEL") ? blkid.at("LABEL") : "") << where;
    char serial[24];
    if (blkid.at("TYPE") == "vfat") {
      EXPECT_EQ(info.fileSystem, L"FAT32") << where;
      // FAT serials are written as two 16-bit halves: 0x1234ABCD reads 1234-ABCD.
      std::snprintf(serial, sizeof serial, "%04X-%04X", info.serial >> 16, info.serial & 0xFFFF);
      EXPECT_EQ(blkid.at("UUID"), serial) << where;
      continue;
    }
    ASSERT_EQ(blkid.at("TYPE"), "ntfs") << where;
    EXPECT_EQ(info.fileSystem, L"NTFS") << where;
    std::snprintf(serial, sizeof serial, "%08X", info.serial);
    // Dropping the first 8 of 16 digits leaves the low 32 bits, the part that the volume
    // information carries.
    EXPECT_EQ(blkid.at("UUID").substr(8), serial) << where;  // blkid shows all 64 bits

    StorageHandle h;
    ASSERT_EQ(CreateFileW(device, kGenericRead, 3, kOpenExisting, 0, &h), 0u) << where;
    const std::string data = Control(h, kFsctlGetNtfsVolumeData, 96);
    ASSERT_EQ(data.size(), 96u) << where;
    const tools::NtfsInfo ntfs = tools::Ntfsinfo(volume.entry->image);
    EXPECT_EQ(GetLe<std::uint32_t>(data.data(), 40), ntfs.sectorSize) << where;
    EXPECT_EQ(GetLe<std::uint32_t>(data.data(), 44), ntfs.clusterSize) << where;
    EXPECT_EQ(GetLe<std::uint64_t>(data.data(), 16), ntfs.clusters) << where;
    EXPECT_EQ(GetLe<std::uint64_t>(data.data(), 24), ntfs.freeClusters) << where;
    EXPECT_EQ(GetLe<std::uint32_t>(data.data(), 48), ntfs.mftRecordSize) << where;
    EXPECT_EQ(GetLe<std::uint64_t>(data.data(), 64), ntfs.mftLcn) << where;
    EXPECT_EQ(GetLe<std::uint64_t>(data.data(), 72), ntfs.mftMirrLcn) << where;
    const std::map<std::string, std::string> fsntfs = tools::Fsntfsinfo(volume.entry->image);
    char serial64[24];
    // fsntfsinfo's serial is matched as lower-case hexadecimal without leading zeros, hence %llx
    // with no width.
    std::snprintf(serial64, sizeof serial64, "%llx", static_cast<unsigned long long>(GetLe<std::uint64_t>(data.data(), 0)));
    EXPECT_EQ(fsntfs.at("Serial number"), serial64) << where;
    EXPECT_EQ(fsntfs.at("Bytes per sector"), std::to_string(GetLe<std::uint32_t>(data.data(), 40))) << where;
    EXPECT_EQ(fsntfs.at("Cluster block size"), std::to_string(GetLe<std::uint32_t>(data.data(), 44))) << where;
    EXPECT_EQ(fsntfs.at("MFT entry size"), std::to_string(GetLe<std::uint32_t>(data.data(), 48))) << where;
    // Counts the clear bits, one per free cluster, lowest bit first: cluster 10 is bit 2 of byte
    // 1. The range stops at the cluster count, so padding bits at the end are not counted. Single
    // quotes keep the shell from expanding $Bitmap.
    const std::string zeros = Shell("ntfscat '" + volume.entry->image.string() +
                                    "' '$Bitmap' | python3 -c \"import sys; b = sys.stdin.buffer.read(); n = " +
                                    std::to_string(ntfs.clusters) +
                                    "; print(sum(1 for c in range(n) if not (b[c // 8] >> (c % 8)) & 1))\"");
    EXPECT_EQ(std::stoull(zeros), GetLe<std::uint64_t>(data.data(), 24)) << where;
    std::uint64_t total = 0, free = 0;
    ASSERT_EQ(GetDiskFreeSpaceExW(device + L"\\", nullptr, &total, &free), kErrorSuccess) << where;
    // Free space is answered in bytes, so the tool's cluster figures are multiplied by the cluster
    // size.
    EXPECT_EQ(total, ntfs.clusters * ntfs.clusterSize) << where;
    EXPECT_EQ(free, ntfs.freeClusters * ntfs.clusterSize) << where;
  }
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so other characters
// become underscores. Two machine names that differ only in such characters would collide.
INSTANTIATE_TEST_SUITE_P(ReadyMachines, StorageOnReadyMachine, ::testing::ValuesIn(testbed::ReadyMachineNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace winsim
