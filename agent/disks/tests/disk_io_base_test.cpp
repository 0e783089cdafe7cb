/*
 * Checks DiskIOBase, the sector reader of a physical disk, against image files with known random
 * bytes. The fixture writes the images and installs a storage profile that maps disk numbers to
 * them, some with faults in the geometry answer. Tests open a disk by number, read through the
 * object and compare with the same range taken straight from the image file. Further tests cover
 * size overflow, reads from several threads on one object, and the building of a RemoteExtent from
 * a Here record.
 */
#include "agent/disks/disk_io_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/profile/profile.h"

namespace {

// A multiple of both sector sizes: 8192 sectors of 512 bytes or 1024 sectors of 4096.
constexpr std::uint64_t kDiskSize = 4 * 1024 * 1024;

class DiskIOBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives the same bytes on each run. One generator fills both images in turn, so
    // a read from the wrong image shows up as a mismatch.
    std::mt19937 random(7);
    for (const char* name : {"d512.img", "d4096.img"}) {
      std::string bytes(kDiskSize, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      testbed::WriteAll(root_.path() / name, bytes);
    }
    // Disks 2 to 4 share the image of disk 0 and differ just in how they answer the geometry
    // query. The images must exist before disks are opened, so they are written first.
    ASSERT_EQ(winsim::profile::Replace(R"({"storage": {"volumes": [], "disks": [
        {"number": 0, "image": "d512.img"},
        {"number": 1, "image": "d4096.img", "sector_size": 4096},
        {"number": 2, "image": "d512.img", "faults": {"bytes_per_sector": 256}},
        {"number": 3, "image": "d512.img", "faults": {"geometry_bytes": 32}},
        {"number": 4, "image": "d512.img", "faults": {"geometry": 1}}]}})"), 0u);
  }

  // DiskIOBase takes the handle out of the caller's variable, which is why it is a named object
  // that can be checked afterwards. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  disk_manager::DiskIOBase Disk(int n) {
    const std::wstring name = L"\\\\.\\PhysicalDrive" + std::to_wstring(n);
    volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(name);
    EXPECT_TRUE(handle.IsValid());
    disk_manager::DiskIOBase disk(n, name, handle);
    EXPECT_FALSE(handle.IsValid());  // taken over
    return disk;
  }

  std::string Bytes(const char* image, std::uint64_t offset, std::uint64_t size) {
    return testbed::ReadAll(root_.path() / image).substr(offset, size);
  }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

// Turns the bytes read into a string so that they compare directly with what Bytes returns.
std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A disk without a usable geometry answer reports size 0 and falls back to 512-byte sectors, yet
// its reads must still work and still stop at the real end of the image.
TEST_F(DiskIOBaseTest, GeometryRulesAndReads) {
  struct Case {
    int disk;
    const char* image;
    std::uint32_t sectorSize;
    std::uint64_t diskSize;
    bool errorLine;
  } cases[] = {
      {0, "d512.img", 512, kDiskSize, false},
      {1, "d4096.img", 4096, kDiskSize, false},
      {2, "d512.img", 512, kDiskSize, false},  // 256-byte sectors count as 512
      {3, "d512.img", 512, 0, true},           // fewer than 40 bytes answered
      {4, "d512.img", 512, 0, true},
  };
  for (const Case& c : cases) {
    // The log grows over all the cases, so each one looks at the difference.
    const std::size_t linesBefore = log_.Count("Cannot detect disk geometry ex.");
    disk_manager::DiskIOBase disk = Disk(c.disk);
    EXPECT_EQ(log_.Count("Cannot detect disk geometry ex.") - linesBefore, c.errorLine ? 1u : 0u) << c.disk;
    EXPECT_EQ(disk.GetSectorSize(), c.sectorSize) << c.disk;
    EXPECT_EQ(disk.GetDiskSize(), c.diskSize) << c.disk;
    EXPECT_EQ(disk.GetName(), L"\\\\.\\PhysicalDrive" + std::to_wstring(c.disk));
    EXPECT_EQ(disk.GetDiskIndex(), c.disk);
    EXPECT_EQ(Text(disk.ReadSector(3)), Bytes(c.image, 3 * c.sectorSize, c.sectorSize)) << c.disk;
    EXPECT_EQ(Text(disk.ReadSectors(5, 7)), Bytes(c.image, 5 * c.sectorSize, 7 * c.sectorSize)) << c.disk;
    // Offset and size are whole sectors on both kinds of disk: 16 and 8 sectors of 512 bytes, or 2
    // and 1 of 4096.
    EXPECT_EQ(Text(disk.ReadAt(8192, 4096)), Bytes(c.image, 8192, 4096)) << c.disk;
    // 8191 with 512-byte sectors, 1023 with 4096-byte ones.
    const std::uint64_t last = kDiskSize / c.sectorSize - 1;
    EXPECT_EQ(disk.ReadSectors(last, 1).size(), c.sectorSize) << c.disk;
    EXPECT_TRUE(disk.ReadSectors(last, 2).empty()) << c.disk;  // ends past the disk: nothing, not a short read
    EXPECT_TRUE(disk.ReadSectors(last + 1, 1).empty()) << c.disk;
    EXPECT_TRUE(disk.ReadAt(100, 512).empty()) << c.disk;      // not on sector bounds
  }
}

// count x sector size beyond 32 bits would wrap into a short read of the wrong length: nothing instead.
TEST_F(DiskIOBaseTest, ByteCountsBeyond32BitsGiveNothing) {
  disk_manager::DiskIOBase disk512 = Disk(0);
  EXPECT_TRUE(disk512.ReadSectors(0, 0x00800001).empty());  // 2^32 + 512 bytes, 512 when wrapped
  disk_manager::DiskIOBase disk4096 = Disk(1);
  EXPECT_TRUE(disk4096.ReadSectors(0, 0x00100001).empty());  // 2^32 + 4096 bytes
  // The sector number alone fits in 64 bits, but its byte offset does not.
  EXPECT_TRUE(disk512.ReadSectors(0xFFFFFFFFFFFFFFFFull, 1).empty());
  EXPECT_EQ(disk512.ReadSectors(0, 0).size(), 0u);
}

// All threads share one const object and so one handle. If a read depended on a file position kept
// between calls, threads would get each other's sectors.
TEST_F(DiskIOBaseTest, EightThreadsReadOneDiskObject) {
  const disk_manager::DiskIOBase disk = Disk(1);
  const std::string image = testbed::ReadAll(root_.path() / "d4096.img");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      for (int i = 0; i < 300; ++i) {
        // The start is at most 1007 and the count at most 16, so the 1024 sectors of the disk are
        // never overrun and an empty result counts as wrong.
        const std::uint64_t first = random() % (kDiskSize / 4096 - 16);
        const std::uint32_t count = 1 + random() % 16;
        if (Text(disk.ReadSectors(first, count)) != image.substr(first * 4096, count * 4096)) ++wrong;
      }
    });
  }
  // The threads use disk, image and wrong by reference, so they must end before the counter is
  // read and before these go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The local range is kept with its bytes, and its skip and size are repeated for the remote side;
// disk number and name come from the other arguments.
TEST(RemoteExtentTest, MadeFromAHereRecordCopiesIt) {
  disk_manager::Here here{4096, 512, std::vector<std::uint8_t>{1, 2, 3}};
  disk_manager::RemoteExtent extent = disk_manager::MakeRemoteExtent(here, 2, "guid_PhysicalDrive2.orig");
  EXPECT_EQ(extent.here.skip, 4096);
  EXPECT_EQ(extent.here.size, 512);
  EXPECT_EQ(extent.here.bytes, here.bytes);
  EXPECT_EQ(extent.there.skip, 4096);
  EXPECT_EQ(extent.there.size, 512);
  EXPECT_EQ(extent.disk, 2);
  EXPECT_EQ(extent.name, "guid_PhysicalDrive2.orig");
  const disk_manager::Here notRead;
  EXPECT_EQ(notRead.skip, 0);
  EXPECT_FALSE(notRead.bytes);
}

}  // namespace
