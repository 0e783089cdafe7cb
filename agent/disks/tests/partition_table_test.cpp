/*
 * Checks how MBR and GPT partition tables are read from a disk and how excluded volumes are hidden
 * in copies of their sectors. For ready machines Open must run first: it installs the machine,
 * keeps a flat image of the disk and opens the device. The partitions found are compared with what
 * the disk tools see in that image, and patched blocks are written over a second copy so that the
 * tools can read the result. Looping, overlong and oversized tables are built by hand on a
 * MemoryDisk instead.
 */
#include "agent/disks/partition_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "agent/disks/gpt_patcher.h"
#include "agent/disks/tests/memory_disk.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"

namespace {

using disk_manager::GPTPartitionTable;
using disk_manager::Here;
using disk_manager::MBRPartitionTable;
using disk_manager::VolumeLayout;
using disk_manager::VolumeLayoutMap;
namespace tools = testbed::disk_tools;

class PartitionTableTest : public ::testing::Test {
 protected:
  // Installs ready machine `name` and opens its disk `n`; `image` receives the flattened disk.
  disk_manager::DiskIOBase Open(const char* name, int n = 0) {
    testbed::InstallReadyMachine(name, root_.path());
    image_ = root_.path() / ("flat" + std::to_string(n) + ".img");
    testbed::FlattenDisk(root_.path(), n, image_);
    const std::wstring device = L"\\\\.\\PhysicalDrive" + std::to_wstring(n);
    volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(device);
    EXPECT_TRUE(handle.IsValid());
    return disk_manager::DiskIOBase(n, device, handle);
  }

  // A copy of the flattened disk with `blocks` written over it.
  std::filesystem::path Patched(const std::vector<Here>& blocks) {
    const std::filesystem::path copy = root_.path() / "patched.img";
    std::filesystem::copy_file(image_, copy, std::filesystem::copy_options::overwrite_existing);
    // Opened for reading and writing, as writing alone would empty the file. The stream closes on
    // return, so a tool run by the caller sees the new bytes, while image_ remains the reference
    // for the state before patching.
    std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
    for (const Here& block : blocks) {
      if (!block.bytes) continue;
      out.seekp(block.skip);
      out.write(reinterpret_cast<const char*>(block.bytes->data()), static_cast<std::streamsize>(block.bytes->size()));
    }
    return copy;
  }

  std::string ImageBytes(std::int64_t offset, std::size_t size) { return testbed::ReadAll(image_).substr(offset, size); }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
  std::filesystem::path image_;
};

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The volumeName is the same for each layout, so a log line that shows {test} took the name from
// the layout, while one that shows {b} took the map key.
VolumeLayout Layout(std::int32_t style, std::vector<std::pair<std::int64_t, std::int64_t>> extents) {
  VolumeLayout layout;
  layout.style = style;
  layout.volumeName = L"\\\\?\\Volume{test}";
  for (const auto& [offset, length] : extents) layout.extents.push_back({offset, length, 0, 0});
  return layout;
}

std::string Key(const std::string& guid) {
  std::string lower = guid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "\\\\?\\Volume{" + lower + "}";
}

TEST_F(PartitionTableTest, MbrChainMatchesSfdiskAndHidesOnlySimpleInactiveNtfs) {
  disk_manager::DiskIOBase disk = Open("bios2");
  MBRPartitionTable table(disk);
  const tools::Table expected = tools::SfdiskTable(image_).value();

  // Types 05 and 0f are extended containers; sfdisk lists them but GetPartitions does not, so they
  // are left out before comparing.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  for (const tools::TableEntry& e : expected.entries)
    if (e.type != "05" && e.type != "0f") want.emplace_back(e.start, e.sectors);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const auto& p : table.GetPartitions()) got.emplace_back(p->GetFirst(), p->GetCount());
  ASSERT_EQ(got.size(), 5u);  // system, C: and three logical partitions
  EXPECT_EQ(got, want);
  EXPECT_TRUE(table.GetPartitions()[0]->IsBoot());
  ASSERT_EQ(table.GetRegions().size(), 4u);  // the MBR and three EBRs
  for (const Here& region : table.GetRegions())
    EXPECT_EQ(Text(*region.bytes), ImageBytes(region.skip, 512)) << region.skip;

  // The active system partition, the first logical partition (simple) and the second (spanned).
  const auto range = [&](int i) {
    auto [offset, length] = table.GetPartitions()[i]->GetExtent(512);
    return std::make_pair(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length));
  };
  // Three candidates of which one may be hidden: {A} is active, {c} is spanned over two extents,
  // and just the simple, inactive {b} qualifies.
  VolumeLayoutMap excluded;
  excluded["\\\\?\\VOLUME{A}"] = Layout(disk_manager::kVolumeStyleSimple, {range(0)});
  excluded["\\\\?\\Volume{b}"] = Layout(disk_manager::kVolumeStyleSimple, {range(2)});
  excluded["\\\\?\\Volume{c}"] = Layout(disk_manager::kVolumeStyleSpanned, {range(3), {1 << 20, 4096}});
  const std::vector<Here> patched = table.GetPatchedSectors(excluded);
  ASSERT_EQ(patched.size(), 4u);
  const tools::Table after = tools::SfdiskTable(Patched(patched)).value();
  std::vector<std::string> types;
  for (const tools::TableEntry& e : after.entries) types.push_back(e.type);
  // The list from sfdisk has the extended container at index 2, so partition 2 of the table is
  // entry 3 here. Its type becomes 17, the hidden form of 07, and the other types stay.
  EXPECT_EQ(types, (std::vector<std::string>{"07", "07", expected.entries[2].type, "17", "07", "07"}));
  EXPECT_EQ(log_.Count("Exclude partition for volume \\\\?\\Volume{b} from MBR table"), 1u);
  EXPECT_EQ(log_.Count("Skip exclusion volume \\\\?\\Volume{test}, because it is dynamic volume"), 1u);
  EXPECT_EQ(Text(*table.GetRegions()[2].bytes), ImageBytes(table.GetRegions()[2].skip, 512));  // table unchanged
}

TEST(PartitionTableChain, LoopsAndEndlessChainsEnd) {
  testbed::LogCapture log;
  {
    testdisk::MemoryDisk disk(1 << 20);
    // The container starts at sector 100. A logical partition's start counts from its own boot
    // record, so 1 gives 101; a link counts from the container's start, so 0 leads to 100 again.
    disk.PutEntry(0, 0, 0, 0x05, 100, 1000);
    disk.PutEntry(100, 0, 0, 0x07, 1, 10);
    disk.PutEntry(100, 1, 0, 0x05, 0, 20);  // links back to itself
    MBRPartitionTable table(disk);
    EXPECT_EQ(table.GetRegions().size(), 2u);
    ASSERT_EQ(table.GetPartitions().size(), 1u);
    EXPECT_EQ(table.GetPartitions()[0]->GetFirst(), 101u);
    EXPECT_EQ(log.Count("Extended boot record at sector 100 was already read; chain ends"), 1u);
  }
  {
    testdisk::MemoryDisk disk(2 << 20);
    disk.PutEntry(0, 0, 0, 0x0F, 10, 3000);
    // Record i sits at sector 10 + 10 * i and links to the next. After 128 partitions, i = 0 to
    // 127, the next record would be at 10 + 1280 = 1290, the sector named in the log. Regions come
    // to 129 because the MBR is one of them.
    for (std::uint32_t i = 0; i < 200; ++i) {
      disk.PutEntry(10 + 10 * i, 0, 0, 0x07, 1, 5);
      disk.PutEntry(10 + 10 * i, 1, 0, 0x05, 10 * (i + 1), 10);
    }
    disk.unreadable.insert(10 + 10 * 150);  // never reached
    MBRPartitionTable table(disk);
    EXPECT_EQ(table.GetPartitions().size(), 128u);
    EXPECT_EQ(table.GetRegions().size(), 129u);
    EXPECT_EQ(table.GetPartitions().back()->GetFirst(), 10u + 10 * 127 + 1);
    EXPECT_EQ(log.Count("Extended boot record at sector 1290 exceeds 128 logical partitions; chain ends"), 1u);
  }
}

TEST_F(PartitionTableTest, GptBlocksHideOnlyExcludedBasicDataAndPassSgdisk) {
  disk_manager::DiskIOBase disk = Open("uefi-recovery");
  GPTPartitionTable table(disk);
  ASSERT_EQ(table.GetPartitions().size(), 5u);
  for (int slot = 1; slot <= 5; ++slot) {
    const tools::SgdiskEntry e = tools::SgdiskInfo(image_, slot);
    EXPECT_EQ(table.GetPartitions()[slot - 1]->GetFirst(), e.firstSector);
    EXPECT_EQ(table.GetPartitions()[slot - 1]->GetLast(), e.lastSector);
  }
  EXPECT_TRUE(table.GetPartitions()[0]->IsBoot());
  EXPECT_TRUE(table.GetRegions().empty());

  // An empty map gives the disk's bytes.
  for (const Here& block : table.GetPatchedBlocks({})) {
    ASSERT_TRUE(block.bytes.has_value());
    EXPECT_EQ(Text(*block.bytes), ImageBytes(block.skip, block.size)) << block.skip;
  }

  VolumeLayoutMap excluded;
  // The layouts are left empty: on GPT the volume is found by its key, made from the partition's
  // unique GUID. Three slots are excluded, yet only slot 5 may change.
  for (int slot : {1, 4, 5}) excluded[Key(tools::SgdiskInfo(image_, slot).uniqueGuid)] = VolumeLayout{};
  const std::array<Here, 4> blocks = table.GetPatchedBlocks(excluded);
  const std::filesystem::path patched = Patched({blocks.begin(), blocks.end()});
  // The check passes only if the checksums of headers and arrays match the changed entries, in
  // both the primary and the backup.
  EXPECT_NE(tools::SgdiskVerify(patched).find("No problems found."), std::string::npos) << tools::SgdiskVerify(patched);
  for (int slot = 1; slot <= 5; ++slot) {
    const std::uint64_t before = tools::SgdiskInfo(image_, slot).attrs;
    const std::uint64_t after = tools::SgdiskInfo(patched, slot).attrs;
    // Bit 62 of the attributes hides the volume; the other bits must survive.
    EXPECT_EQ(after, slot == 5 ? (before | (1ull << 62)) : before) << slot;
  }
  EXPECT_EQ(log_.Count("from GPT table"), 2u);  // primary and backup
}

TEST_F(PartitionTableTest, GptBasicPartitionWithoutLetterIsNeverHidden) {
  disk_manager::DiskIOBase disk = Open("4kn");
  GPTPartitionTable table(disk);
  ASSERT_EQ(table.GetPartitions().size(), 2u);
  // With 4096-byte sectors 17 MiB is sector 4352; reckoning with 512 would give an eighth of the
  // offset.
  EXPECT_EQ(table.GetPartitions()[1]->GetExtent(4096).first, 17u << 20);
  VolumeLayoutMap excluded;
  const tools::Table expected = tools::FdiskGptTable(image_, 4096).value();
  ASSERT_EQ(expected.entries.size(), 2u);
  // Confirms the case under test: bit 63 means no drive letter, and such a partition keeps its
  // bytes although its key is excluded.
  EXPECT_EQ(expected.entries[1].attrs >> 63, 1u);
  excluded[Key(expected.entries[1].uuid)] = VolumeLayout{};
  for (const Here& block : table.GetPatchedBlocks(excluded))
    EXPECT_EQ(Text(*block.bytes), ImageBytes(block.skip, block.size)) << block.skip;
  EXPECT_EQ(log_.Count("from GPT table"), 0u);
}

// A GPT written by hand: 256 announced entries, 200 of them used.
testdisk::MemoryDisk OversizedGpt() {
  testdisk::MemoryDisk disk(4 << 20);
  const std::uint64_t last = (4 << 20) / 512 - 1;
  for (std::uint64_t lba : {std::uint64_t{1}, last}) {
    std::memcpy(disk.At(lba * 512), "EFI PART", 8);
    disk.Put<std::uint32_t>(lba * 512 + 12, 92);
    disk.Put<std::uint64_t>(lba * 512 + 32, lba == 1 ? last : 1);
    // Both headers point to the one array at sector 2, so the backup has no array of its own.
    disk.Put<std::uint64_t>(lba * 512 + 72, 2);
    disk.Put<std::uint32_t>(lba * 512 + 80, 256);
    disk.Put<std::uint32_t>(lba * 512 + 84, 128);
  }
  const std::uint8_t basic[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                  0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  for (std::uint64_t i = 0; i < 200; ++i) {
    const std::uint64_t at = 2 * 512 + i * 128;
    std::memcpy(disk.At(at), basic, 16);
    // Numbers the unique GUIDs from 1, which lets the test exclude the first entry as Guid{1}.
    disk.Put<std::uint64_t>(at + 16, i + 1);
    disk.Put<std::uint64_t>(at + 32, 2048 + i);
    disk.Put<std::uint64_t>(at + 40, 2048 + i);
  }
  return disk;
}

// 256 entries of 128 bytes make 32768 bytes, but only 128 entries, 16384 bytes, are read. The
// array checksum covers the full array, so it cannot be renewed from half of it, and the blocks
// must come back untouched.
TEST(GptOversized, CountCappedAndArrayLeftUnpatched) {
  testbed::LogCapture log;
  testdisk::MemoryDisk disk = OversizedGpt();
  GPTPartitionTable table(disk);
  EXPECT_EQ(table.GetPartitions().size(), 128u);
  EXPECT_GE(log.Count("Count of partitions too big: 256"), 1u);
  const std::array<Here, 4>& read = table.GetBlocks();
  EXPECT_EQ(read[1].size, 16384);
  EXPECT_EQ(read[3].skip, 1024);  // the backup's array at its own entry LBA

  VolumeLayoutMap excluded;
  // Names an entry that is present, so unchanged bytes come from the size check and not from a key
  // that matches nothing.
  excluded[GPTPartitionTable::VolumeKeyOf(disk_manager::Guid{1})] = VolumeLayout{};
  const std::array<Here, 4> patched = table.GetPatchedBlocks(excluded);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*patched[i].bytes, *read[i].bytes) << i;
  EXPECT_EQ(log.Count("is not patched: 256 entries of 128 bytes exceed the 16384 bytes read"), 2u);

  std::vector<std::uint8_t> header = *read[0].bytes;
  // The patcher refuses by itself as well, and must leave the header passed to it as it was.
  EXPECT_FALSE(GptPatcher::UpdateCrcs(header, *read[1].bytes));
  EXPECT_EQ(header, *read[0].bytes);
}

}  // namespace
