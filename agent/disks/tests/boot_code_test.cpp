/*
 * Tests the recognition of boot messages and the search for MBR boot code on disks held in memory.
 * Each search case builds a disk, works out the expected record from the disk's own sectors, and
 * compares it with the result of FindMbrBootCode and the log. The last test uses the disk's list
 * of reads to prove how far the scan goes.
 */
#include "agent/disks/boot_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "agent/disks/tests/memory_disk.h"
#include "testbed/log_capture/log_capture.h"

namespace {

using disk_manager::BuiltInBootstrap;
using disk_manager::kBootCodeSize;
using testdisk::MemoryDisk;

// Clears the list of reads afterwards, so a test's own reading is not counted as the search's.
std::vector<std::uint8_t> Sector(const MemoryDisk& disk, std::uint64_t n) {
  std::vector<std::uint8_t> bytes = disk.ReadSector(n);
  disk.reads.clear();
  return bytes;
}

void PutCode(MemoryDisk& disk, std::uint64_t sector, const std::uint8_t* code) {
  std::memcpy(disk.At(sector * 512), code, kBootCodeSize);
}

void PutForeign(MemoryDisk& disk, std::uint64_t sector) { std::memset(disk.At(sector * 512), 0xCC, kBootCodeSize); }

TEST(BootCode, BuiltInBootstrapCarriesTheMessages) {
  std::vector<std::uint8_t> sector(512, 0);
  std::copy(BuiltInBootstrap().begin(), BuiltInBootstrap().end(), sector.begin());
  EXPECT_TRUE(disk_manager::HasBootMessages(sector));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sector[355])), "Invalid partition table");

  // Translated texts: three in a window count, two do not.
  std::vector<std::uint8_t> other(512, 0);
  // The texts start at 300, 306 and 312. Zeroing byte 312 removes the first letter of the third,
  // leaving only "alta" behind the two whole texts, and the sector no longer counts.
  std::memcpy(&other[300], "Tabla\0Error\0Falta\0", 18);
  EXPECT_TRUE(disk_manager::HasBootMessages(other));
  other[312] = 0;
  EXPECT_FALSE(disk_manager::HasBootMessages(other));
}

TEST(BootCode, SearchCases) {
  struct Case {
    const char* name;
    std::function<void(MemoryDisk&)> setup;
    bool expectBootable;
    std::uint64_t explicitSector;
    std::optional<std::uint64_t> sector;  // expected source; nullopt: no result
    int codeFrom;                         // sector whose 440 bytes the record carries; -1 zeros, -2 built-in
    bool overwriting;
  };
  // The two cases without an active entry use the same disk: when it is not expected to boot, the
  // search gives a record with zeroed code, otherwise it gives no result.
  const Case cases[] = {
      {"standard code at 0",
       [](MemoryDisk& d) { PutCode(d, 0, BuiltInBootstrap().data()), d.PutEntry(0, 0, 0x80, 0x07, 2048, 100); },
       true, 0, 0, 0, false},
      {"foreign at 0, standard at 1",
       [](MemoryDisk& d) {
         d.PutEntry(0, 0, 0x80, 0x07, 2048, 100);
         // Copying all of sector 0 gives the candidate sector the same partition entries; the code
         // is written over it afterwards.
         std::memcpy(d.At(512), d.At(0), 512);
         PutCode(d, 1, BuiltInBootstrap().data());
         PutForeign(d, 0);
       },
       true, 0, 1, 1, true},
      {"unreadable sector skipped",
       [](MemoryDisk& d) {
         d.PutEntry(0, 0, 0x80, 0x07, 2048, 100);
         std::memcpy(d.At(1024), d.At(0), 512);
         PutCode(d, 2, BuiltInBootstrap().data());
         // Sector 1 holds standard code too, so taking sector 2 shows that the failed read was
         // passed over.
         PutCode(d, 1, BuiltInBootstrap().data());
         d.unreadable.insert(1);
         PutForeign(d, 0);
       },
       true, 0, 2, 2, true},
      {"no active entry, not bootable",
       [](MemoryDisk& d) { PutForeign(d, 0), d.PutEntry(0, 0, 0, 0x07, 4096, 100); }, false, 0, 2048, -1, true},
      {"no active entry, bootable",
       [](MemoryDisk& d) { PutForeign(d, 0), d.PutEntry(0, 0, 0, 0x07, 4096, 100); }, true, 0, std::nullopt, 0, false},
      {"DESlock head",
       [](MemoryDisk& d) {
         PutForeign(d, 0);
         // This marker in sector 0 makes the search return the built-in code with source sector 0,
         // without the overwriting message.
         std::memcpy(d.At(2), "DESlock", 7);
         d.PutEntry(0, 0, 0x80, 0x07, 2048, 100);
       },
       true, 0, 0, -2, false},
      {"explicit sector", [](MemoryDisk& d) { PutForeign(d, 0), PutCode(d, 6, BuiltInBootstrap().data()); }, true, 6, 6,
       6, true},
      {"unreadable explicit sector", [](MemoryDisk& d) { d.unreadable.insert(6); }, true, 6, std::nullopt, 0, false},
  };
  testbed::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture serves all cases, so each compares the growth of the count, not its total.
    const std::size_t overwritten = log.Count("Overwriting MBR bootstrap code with MBR at");
    MemoryDisk disk(4 << 20);
    c.setup(disk);
    const std::vector<std::uint8_t> head = Sector(disk, 0);
    // Everything behind the boot code, partition entries included, is expected to come from sector
    // 0, whatever the source of the code.
    std::vector<std::uint8_t> want = head;
    if (c.codeFrom == -1) std::fill(want.begin(), want.begin() + kBootCodeSize, 0);
    if (c.codeFrom == -2) std::copy(BuiltInBootstrap().begin(), BuiltInBootstrap().end(), want.begin());
    if (c.codeFrom > 0) {
      // The source is read with no sector failing, then setup runs again to restore the unreadable
      // ones. Repeating it is harmless because it writes the same final bytes.
      disk.unreadable.clear();
      const std::vector<std::uint8_t> source = Sector(disk, c.codeFrom);
      std::copy(source.begin(), source.begin() + kBootCodeSize, want.begin());
      c.setup(disk);
    }
    const auto result = disk_manager::FindMbrBootCode(disk, c.expectBootable, c.explicitSector);
    // Stops the test on a mismatch, so the expected sector below is read only when it has a value.
    ASSERT_EQ(result.has_value(), c.sector.has_value());
    if (result) {
      EXPECT_EQ(result->sector, *c.sector);
      EXPECT_EQ(result->record, want);
    }
    EXPECT_EQ(log.Count("Overwriting MBR bootstrap code with MBR at") - overwritten, c.overwriting ? 1u : 0u);
  }
}

// With the active partition at sector 63, sectors 1 to 62 are the candidates. A highest read of 62
// and 63 reads in total leave no room for a repeated or skipped sector. Nothing suitable is found,
// so there is no result and the log says that sector 0's code stays in use.
TEST(BootCode, ScanStopsBeforeTheActivePartition) {
  testbed::LogCapture log;
  MemoryDisk disk(1 << 20);
  PutForeign(disk, 0);
  disk.PutEntry(0, 0, 0x80, 0x07, 63, 100);
  EXPECT_FALSE(disk_manager::FindMbrBootCode(disk, true, 0).has_value());
  EXPECT_EQ(*std::max_element(disk.reads.begin(), disk.reads.end()), 62u);
  EXPECT_EQ(disk.reads.size(), 63u);  // sectors 0 to 62, each once
  EXPECT_EQ(log.Count("Scanning alternative boot code in sectors 1 to 62"), 1u);
  EXPECT_EQ(log.Count("Use boot code from sector #0, because expect bootable"), 1u);
}

}  // namespace
