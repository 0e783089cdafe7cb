/*
 * Checks the extent lists made for MBR, GPT and raw disks, the cutting of overlapping extents, and
 * which disks a disk list keeps. One group of tests installs a ready machine and flattens its disk
 * to an image, so that partition tables and sector bytes can be read independently and compared
 * with the answers. The other writes small images by hand and describes them in a machine profile,
 * which has to be in place before a disk is opened. Shapes reduces both kinds of result to
 * comparable tuples. The captured log is part of the expected behaviour, and its lines are counted
 * exactly.
 */
#include "agent/disks/physical_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "agent/disks/boot_code.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/profile/profile.h"

namespace {

using disk_manager::Here;
using disk_manager::RemoteExtent;
namespace tools = testbed::disk_tools;
constexpr std::int64_t kMiB = 1 << 20;

// (skip, size, bytes carried or -1 for none) of each extent, and There equal to Here throughout.
using Shape = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
// The -1 keeps an extent without bytes apart from one with an empty buffer, which would give 0.
// The checks inside are non-fatal, so a mismatch between the two sides still yields a full list to
// compare.
std::vector<Shape> Shapes(const std::vector<RemoteExtent>& list) {
  std::vector<Shape> shapes;
  for (const RemoteExtent& e : list) {
    EXPECT_EQ(e.there.skip, e.here.skip);
    EXPECT_EQ(e.there.size, e.here.size);
    shapes.emplace_back(e.here.skip, e.here.size, e.here.bytes ? static_cast<std::int64_t>(e.here.bytes->size()) : -1);
  }
  return shapes;
}

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lays one extent over another and checks what is left of the first. The laid extent comes out
// whole and last, after the surviving parts of the existing one.
TEST(ExtentCut, Table) {
  auto extent = [](std::int64_t skip, std::int64_t size, std::int64_t bytes) {
    Here here{skip, size, std::nullopt};
    if (bytes >= 0) {
      here.bytes.emplace(static_cast<std::size_t>(bytes));
      // Each byte holds its own index (all cases stay below 256), so the first byte of a cut
      // buffer tells how far it was shifted.
      for (std::int64_t i = 0; i < bytes; ++i) (*here.bytes)[i] = static_cast<std::uint8_t>(i);
    }
    return disk_manager::MakeRemoteExtent(here, 3, "disk3");
  };
  struct Case {
    const char* name;
    RemoteExtent existing, laid;
    std::vector<Shape> want;
    // Compared just when a part starts at the laid extent's end and has bytes; the other cases
    // leave it 0.
    std::uint8_t firstByteOfRight;
  };
  // In the last case 0..100 is cut by 40..50 into 0..40 with 40 bytes and 50..100 with 50 bytes,
  // the latter starting with byte 50. In the case before it the 20 bytes end ahead of the cut at
  // 30, so the right part keeps its range but carries no bytes.
  const Case cases[] = {
      {"no overlap", extent(0, 100, -1), extent(100, 10, 10), {{0, 100, -1}, {100, 10, 10}}, 0},
      {"covered", extent(10, 20, 20), extent(0, 100, -1), {{0, 100, -1}}, 0},
      {"left part", extent(0, 100, 100), extent(60, 100, -1), {{0, 60, 60}, {60, 100, -1}}, 0},
      {"right part with bytes", extent(0, 100, 100), extent(0, 30, 30), {{30, 70, 70}, {0, 30, 30}}, 30},
      {"right part, bytes too short", extent(0, 100, 20), extent(0, 30, -1), {{30, 70, -1}, {0, 30, -1}}, 0},
      {"strictly inside", extent(0, 100, 100), extent(40, 10, -1), {{0, 40, 40}, {50, 50, 50}, {40, 10, -1}}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RemoteExtent> list{c.existing};
    disk_manager::LayExtentOver(list, c.laid);
    EXPECT_EQ(Shapes(list), c.want);
    for (const RemoteExtent& e : list) {
      EXPECT_EQ(e.disk, 3);
      if (e.here.skip == c.laid.here.skip + c.laid.here.size && e.here.bytes) {
        EXPECT_EQ((*e.here.bytes)[0], c.firstByteOfRight);  // the right part's bytes are shifted
      }
    }
  }
}

class PhysicalDiskTest : public ::testing::Test {
 protected:
  // Returns a flat copy of the chosen disk, for reading the expected values without going through
  // the code under test. The machine must be installed first, since the flattening reads from its
  // root.
  std::filesystem::path Install(const char* machine, int disk = 0) {
    testbed::InstallReadyMachine(machine, root_.path());
    const std::filesystem::path image = root_.path() / ("flat" + std::to_string(disk) + ".img");
    testbed::FlattenDisk(root_.path(), disk, image);
    return image;
  }
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

// Expects the head, the tail, the MBR and three EBRs, in that order. Table entries count 512-byte
// sectors while the disk answers in bytes, hence the multiplications.
TEST_F(PhysicalDiskTest, MbrExtentsOfBios2) {
  const std::filesystem::path image = Install("bios2");
  const auto disk = disk_manager::OpenPhysicalDisk(0);
  ASSERT_TRUE(disk);
  const tools::Table table = tools::SfdiskTable(image).value();
  const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(image));
  EXPECT_EQ(disk->GetStyle(), disk_manager::kPartitionStyleMbr);
  EXPECT_EQ(disk->FindMBRBootOffset(), table.entries[0].start * 512);
  const tools::TableEntry& last = table.entries.back();
  // The used size ends with the last partition, not with the disk.
  EXPECT_EQ(disk->GetUsedSize(), (last.start + last.sectors) * 512);

  const std::vector<RemoteExtent> list = disk->MakeMbrExtents("disk0", {});
  const std::vector<Shape> shapes = Shapes(list);
  ASSERT_EQ(shapes.size(), 6u);
  // The head covers the first MiB less sector 0, which the third extent supplies with its bytes.
  EXPECT_EQ(shapes[0], Shape(512, kMiB - 512, -1));
  EXPECT_EQ(shapes[1], Shape(size - 8 * kMiB, 8 * kMiB, -1));
  EXPECT_EQ(shapes[2], Shape(0, 512, 512));
  // The three EBRs: the first at the extended partition's start, each before its logical partition.
  EXPECT_EQ(std::get<0>(shapes[3]), static_cast<std::int64_t>(table.entries[2].start * 512));
  // Entry 2 is the extended partition and entries 3 to 5 are the logical ones. For i = 1 the EBR
  // must lie at or after the end of entry 3 and before the start of entry 4.
  for (int i = 0; i < 3; ++i) {
    const std::int64_t skip = std::get<0>(shapes[3 + i]);
    EXPECT_LT(skip, static_cast<std::int64_t>(table.entries[3 + i].start * 512));
    if (i > 0) {
      EXPECT_GE(skip, static_cast<std::int64_t>((table.entries[2 + i].start + table.entries[2 + i].sectors) * 512));
    }
  }
  // The MBR and the EBRs must match the disk byte for byte, so this machine's own boot code is
  // kept.
  const std::string bytes = testbed::ReadAll(image);
  for (std::size_t i = 2; i < list.size(); ++i)
    EXPECT_EQ(Text(*list[i].here.bytes), bytes.substr(list[i].here.skip, 512));
  for (const RemoteExtent& e : list) EXPECT_EQ(e.name, "disk0");
}

// Sector 0, the GPT header and 32 sectors of entries take 34 * 512 = 17408 bytes, which is where
// the remaining head starts. The backup copy takes 33 sectors at the disk's end, so the 8 MiB tail
// is shortened by 33 * 512.
TEST_F(PhysicalDiskTest, GptExtentsOfUefi) {
  const std::filesystem::path image = Install("uefi");
  disk_manager::PhysicalDiskList disks;
  ASSERT_EQ(disks.GetFixedDisks().size(), 1u);
  const auto disk = disks.GetFixedDisks()[0];
  EXPECT_EQ(disk->GetStyle(), disk_manager::kPartitionStyleGpt);
  EXPECT_EQ(disk->FindMBRBootOffset(), tools::SgdiskInfo(image, 1).firstSector * 512);
  const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(image));
  // Sectors count from 0, so the last one is the sector count less one. The backup header sits
  // there, with its entries in the 32 sectors before it.
  const std::int64_t lastLba = size / 512 - 1;
  const std::string bytes = testbed::ReadAll(image);

  const std::vector<RemoteExtent> list = disk->MakeGptExtents("disk0", {});
  EXPECT_EQ(Shapes(list), (std::vector<Shape>{{17408, kMiB - 17408, -1},
                                              {size - 8 * kMiB, 8 * kMiB - 33 * 512, -1},
                                              {512, 512, 512},
                                              {1024, 16384, 16384},
                                              {lastLba * 512, 512, 512},
                                              {(lastLba - 32) * 512, 16384, 16384},
                                              {0, 512, 512}}));
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(Text(*list[i].here.bytes), bytes.substr(list[i].here.skip, list[i].here.size));
  // No standard boot code on the protective MBR: its code is cleaned, its table kept.
  EXPECT_EQ(Text(*list[6].here.bytes), std::string(440, '\0') + bytes.substr(440, 72));

  // The name alone changes the result: with the ".orig" ending, sector 0 becomes an extent without
  // bytes instead of a cleaned MBR.
  const std::vector<Shape> original = Shapes(disk->MakeGptExtents("disk0.orig", {}));
  ASSERT_EQ(original.size(), 7u);
  EXPECT_EQ(original[0], Shape(0, 512, -1));  // the head's first sector, read as it is
}

TEST_F(PhysicalDiskTest, RawDiskGivesHeadAndTail) {
  Install("raw", 1);
  const auto disk = disk_manager::OpenPhysicalDisk(1);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->GetStyle(), disk_manager::kPartitionStyleRaw);
  // The tail starts at 24 MiB and is 8 MiB long, which puts the disk's end at 32 MiB. With no
  // table to go by, the used size below is that whole length.
  EXPECT_EQ(Shapes(disk->MakeRawExtents("disk1")), (std::vector<Shape>{{0, kMiB, -1}, {24 * kMiB, 8 * kMiB, -1}}));
  EXPECT_EQ(disk->GetUsedSize(), 32u * kMiB);
  EXPECT_EQ(log_.Count("PhysicalDrive1: does not have a known partition style."), 1u);
}

// Disks written by the test: a foreign boot code whose standard code sits in sector 5, a small
// disk, one without partitions, one with a partition past its end, and the flag cases.
class SyntheticDisksTest : public ::testing::Test {
 protected:
  // Builds the images before the profile that names them. Several disk numbers share small.img,
  // because they differ in their flags and not in content.
  void SetUp() override {
    std::string boot(16 * kMiB, '\0');
    PutEntry(boot, 0, 0x80, 2048, 4096);
    std::memset(&boot[0], 0xCC, 440);
    std::memcpy(&boot[440], "\x11\x22\x33\x44", 4);
    // Sector 5 starts as a full copy of sector 0, so this has to follow the table entry and the
    // four bytes at 440. The bootstrap then replaces just its first 440 bytes; in the reverse
    // order the copy would wipe it out.
    std::memcpy(&boot[5 * 512], &boot[0], 512);
    std::memcpy(&boot[5 * 512], disk_manager::BuiltInBootstrap().data(), 440);
    testbed::WriteAll(root_.path() / "boot.img", boot);
    std::string small(6 * kMiB, '\0');
    testbed::WriteAll(root_.path() / "small.img", small);
    std::string empty(16 * kMiB, '\0');
    // A zero count leaves the entry's type 0 but still writes the 0x55 0xAA mark, which makes this
    // an MBR disk without partitions rather than a raw one.
    PutEntry(empty, 0, 0, 0, 0);
    std::memcpy(&empty[440], "\x55\x66\x77\x88", 4);
    testbed::WriteAll(root_.path() / "empty.img", empty);
    std::string past(16 * kMiB, '\0');
    // The partition ends at sector 2048 + 64 * 2048 = 133120, or 68157440 bytes, on a disk of
    // 16777216 bytes.
    PutEntry(past, 0, 0, 2048, 64 * 2048);
    std::memcpy(&past[440], "\x99\xAA\xBB\xCC", 4);
    testbed::WriteAll(root_.path() / "past.img", past);
    ASSERT_EQ(winsim::profile::Replace(R"({"storage": {"volumes": [], "disks": [
        {"number": 0, "image": "boot.img"},
        {"number": 1, "image": "small.img"},
        {"number": 2, "image": "empty.img"},
        {"number": 3, "image": "past.img"},
        {"number": 4, "image": "small.img", "offline": true},
        {"number": 5, "image": "small.img", "writable": 19},
        {"number": 6, "image": "small.img", "writable": 21},
        {"number": 7, "image": "small.img", "media_type": 11}],
        "dos_names": {"PhysicalDriveX": "\\Device\\Null", "COM1": "\\Device\\Serial0"}}})"),
              0u);
  }
  // Fills one 16-byte entry of the MBR table at offset 446, so slot must be 0 to 3 and the image
  // at least one sector long. The start and count are copied in host byte order, which has to be
  // little-endian to match the on-disk format. The CHS fields are left untouched.
  static void PutEntry(std::string& image, int slot, std::uint8_t status, std::uint32_t first, std::uint32_t count) {
    char* entry = &image[446 + slot * 16];
    entry[0] = static_cast<char>(status);
    entry[4] = count != 0 ? 0x07 : 0;
    std::memcpy(entry + 8, &first, 4);
    std::memcpy(entry + 12, &count, 4);
    image[510] = '\x55';
    image[511] = '\xAA';
  }
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

TEST_F(SyntheticDisksTest, AlternativeBootCodeAndTheOriginal) {
  const auto disk = disk_manager::OpenPhysicalDisk(0);
  ASSERT_TRUE(disk);
  const std::string image = testbed::ReadAll(root_.path() / "boot.img");
  // Without a matching extent this gives an empty string, which fails the comparisons below
  // instead of crashing.
  auto headSector = [](const std::vector<RemoteExtent>& list) {
    for (const RemoteExtent& e : list)
      if (e.here.skip == 0 && e.here.bytes) return Text(*e.here.bytes);
    return std::string();
  };
  // The code comes from sector 5, the other 72 bytes, with the partition table, from sector 0.
  EXPECT_EQ(headSector(disk->MakeMbrExtents("disk0", {})), image.substr(5 * 512, 440) + image.substr(440, 72));
  EXPECT_EQ(log_.Count("Use alternative boot code"), 1u);
  EXPECT_EQ(headSector(disk->MakeMbrExtents("disk0.orig", {})), image.substr(0, 512));
  // The count is still 1, so the ".orig" call took sector 0 without choosing other code.
  EXPECT_EQ(log_.Count("Use alternative boot code"), 1u);
}

TEST_F(SyntheticDisksTest, DiskListFlagsSizesAndIndexes) {
  disk_manager::PhysicalDiskList list;
  std::vector<std::int32_t> kept;
  for (const auto& disk : list.GetDisks()) kept.push_back(disk->GetDiskIndex());
  // Disk 4 is dropped as offline and disk 5 as not writable. Disk 6 stays although its check fails
  // with 21 (0x15): an undecided answer is logged and does not exclude the disk.
  EXPECT_EQ(kept, (std::vector<std::int32_t>{0, 1, 2, 3, 6, 7}));
  std::vector<std::int32_t> fixed;
  for (const auto& disk : list.GetFixedDisks()) fixed.push_back(disk->GetDiskIndex());
  // Disk 7 differs from the kept small disks in its media type, which leaves it out of the fixed
  // ones alone.
  EXPECT_EQ(fixed, (std::vector<std::int32_t>{0, 1, 2, 3, 6}));
  EXPECT_EQ(log_.Count("\\\\.\\PhysicalDrive4: is offline."), 1u);
  EXPECT_EQ(log_.Count("\\\\.\\PhysicalDrive5: is not writable."), 1u);
  EXPECT_EQ(log_.Count("Cannot detect writable of disk \\\\.\\PhysicalDrive6: 0x00000015."), 1u);
  EXPECT_EQ(log_.Count(": skipping disk"), 2u);

  // Indexes here are positions in the list. They equal the disk numbers up to 3, after which the
  // skipped disks shift them: position 4 is disk 6.
  const auto& disks = list.GetDisks();
  // The disk is shorter than the 8 MiB tail, so the tail is limited to the whole 6 MiB and
  // overlaps the head.
  EXPECT_EQ(Shapes(disks[1]->MakeRawExtents("disk1")), (std::vector<Shape>{{0, kMiB, -1}, {0, 6 * kMiB, -1}}));
  EXPECT_EQ(disks[2]->GetUsedSize(), 16u * kMiB);
  EXPECT_EQ(log_.Count("No valid partitions found, treating as RAW. Using full disk size."), 1u);
  EXPECT_EQ(disks[3]->GetUsedSize(), 16u * kMiB);
  EXPECT_EQ(log_.Count("Partition extends beyond disk size (68157440 > 16777216). Using full disk size."), 1u);
  EXPECT_EQ(disks[2]->FindMBRBootOffset(), 0u);
  EXPECT_EQ(log_.Count("There is no system partition on disk #2."), 1u);

  EXPECT_EQ(disk_manager::QueryDiskIndex(L"\\\\.\\PhysicalDrive12"), 12);
  EXPECT_FALSE(disk_manager::QueryDiskIndex(L"\\\\.\\PhysicalDrive"));
  EXPECT_FALSE(disk_manager::QueryDiskIndex(L"\\\\.\\PhysicalDriveA"));
  // Two lines for the two failed lookups above leave no room for one about the profile's
  // PhysicalDriveX.
  EXPECT_EQ(log_.Count("`anonymous-namespace'::queryIndex: Unable to query index of disk \\\\.\\PhysicalDrive"), 2u);
}

}  // namespace
