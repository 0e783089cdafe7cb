// The OS disk's boot record as the system information reads it (ReadOsDiskMbrFrom: sector 0, the
// boot code search over the disk's sectors, the partition entries kept for booting Windows alone).
// Input: the boot volume's byte offset (u64), then a folded disk (partition_disk.h) whose GPT flag
// says the system partition is a GPT partition. Checked: a disk whose sector 0 reads gives a record;
// the unchanged copy is sector 0; the patched copy is one sector of 512 bytes that differs from it
// only in the boot code and in entries zeroed whole; a kept entry is unchanged, and an entry is
// zeroed only on an MBR system and only when it neither starts at the boot volume, nor has type
// 0xDE, nor is active.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "agent/disks/os_disk_mbr.h"
#include "fuzz/partition_table/partition_disk.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t bootOffset = 0;
  std::memcpy(&bootOffset, data, sizeof bootOffset);
  const std::optional<fuzz::FoldedDisk> folded = fuzz::FoldedDisk::FromInput(data + 8, size - 8);
  if (!folded) return 0;
  const fuzz::FoldedDisk& disk = *folded;
  const bool gptSystem = disk.gpt();
  const std::vector<std::uint8_t> sector0 = disk.ReadSector(0);
  const std::optional<disk_manager::OsDiskMbr> mbr = disk_manager::ReadOsDiskMbrFrom(disk, gptSystem, bootOffset);
  FUZZ_CHECK(mbr.has_value(), "a readable sector 0 gave no record");
  FUZZ_CHECK(mbr->unchanged.size() == 512 && std::memcmp(mbr->unchanged.data(), sector0.data(), 512) == 0,
             "the unchanged copy is not sector 0");
  FUZZ_CHECK(mbr->patched.size() == 512, "a patched copy of other than 512 bytes");
  const std::uint8_t* before = mbr->unchanged.data();
  const std::uint8_t* after = mbr->patched.data();
  FUZZ_CHECK(std::memcmp(before + 440, after + 440, 6) == 0, "the disk signature changed");
  FUZZ_CHECK(before[510] == after[510] && before[511] == after[511], "the boot signature changed");
  for (int entry = 0; entry < 4; ++entry) {
    const std::uint8_t* was = before + 446 + entry * 16;
    const std::uint8_t* is = after + 446 + entry * 16;
    if (std::memcmp(was, is, 16) == 0) continue;
    FUZZ_CHECK(std::all_of(is, is + 16, [](std::uint8_t b) { return b == 0; }), "an entry changed but not zeroed");
    FUZZ_CHECK(!gptSystem, "an entry zeroed on a GPT system");
    std::uint32_t first = 0;
    std::memcpy(&first, was + 8, sizeof first);
    FUZZ_CHECK(static_cast<std::uint64_t>(first) * disk.GetSectorSize() != bootOffset, "the boot volume's entry zeroed");
    FUZZ_CHECK(was[4] != 0xDE && was[0] < 0x80, "a utility or active entry zeroed");
  }
  return 0;
}
