// The GPT patcher as the boot-record dumps use it: both tables read from the head and tail dump
// files and patched in place (LoadAndPatchFromDumps), or read from the disk, here the two dumps end
// to end as one disk (LoadAndPatchFromDisk). Input: a flag byte (bit 0: 4096-byte sectors, bit 1:
// from the disk), the boundary (u64) and last LBA (u64) of the appliance's image, the head dump as a
// field, the tail dump as the rest. Checked: the disk is never written and a dump never changes its
// size; patched images keep the size read; a patched header's two CRCs hold over the patched image;
// a successful dump patch leaves the patched primary image at the head of its file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/disks/gpt_patcher.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "winsim/storage/storage_handle.h"

namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A patched image's header (at `headerAt`) whose size and entries lie in the image has both CRCs right.
void CheckCrcs(const std::vector<std::uint8_t>& image, std::size_t headerAt, std::size_t arrayAt,
               std::uint32_t sectorSize) {
  if (image.size() < headerAt + sectorSize) return;
  std::vector<std::uint8_t> header(image.begin() + headerAt, image.begin() + headerAt + sectorSize);
  const std::uint32_t headerSize = Le32(header.data() + 12);
  const std::uint64_t arrayBytes = static_cast<std::uint64_t>(Le32(header.data() + 80)) * Le32(header.data() + 84);
  if (headerSize < 92 || headerSize > sectorSize || arrayAt > image.size() || arrayBytes > image.size() - arrayAt)
    return;
  FUZZ_CHECK(GptPatcher::Crc32(image.data() + arrayAt, arrayBytes) == Le32(header.data() + 88),
             "a patched array's CRC does not hold");
  const std::uint32_t stored = Le32(header.data() + 16);
  std::memset(header.data() + 16, 0, 4);
  FUZZ_CHECK(GptPatcher::Crc32(header.data(), headerSize) == stored, "a patched header's CRC does not hold");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.TakeByte();
  const std::uint32_t sectorSize = flags & 1 ? 4096 : 512;
  const bool fromDisk = (flags & 2) != 0;
  const auto boundary = in.TakeLe<std::uint64_t>();
  const auto lastLba = in.TakeLe<std::uint64_t>();
  const std::string head(in.TakeField()), tail(in.Rest());
  const std::filesystem::path headPath = fuzz::ScratchFolder() / "GPTEFIDump.rbi";
  const std::filesystem::path tailPath = fuzz::ScratchFolder() / "GPTBKPDump.rbi";
  const std::filesystem::path diskPath = fuzz::ScratchFolder() / "disk.img";

  GptPatcher patcher(sectorSize);
  bool patched = false;
  if (fromDisk) {
    testbed::WriteAll(diskPath, head + tail);
    winsim::StorageHandle disk;
    FUZZ_CHECK(winsim::CreateFileW(diskPath.wstring(), winsim::kGenericRead, winsim::kFileShareRead,
                                   winsim::kOpenExisting, 0, &disk) == 0,
               "the disk cannot be opened");
    patched = patcher.LoadAndPatchFromDisk(disk, boundary, lastLba, L"\\\\.\\PhysicalDrive0");
    winsim::CloseHandle(disk);
    FUZZ_CHECK(testbed::ReadAll(diskPath) == head + tail, "the disk was written");
  } else {
    testbed::WriteAll(headPath, head);
    testbed::WriteAll(tailPath, tail);
    patched = patcher.LoadAndPatchFromDumps(headPath.wstring(), tailPath.wstring(), boundary, lastLba);
    const std::string headAfter = testbed::ReadAll(headPath), tailAfter = testbed::ReadAll(tailPath);
    FUZZ_CHECK(headAfter.size() == head.size() && tailAfter.size() == tail.size(), "a dump changed its size");
    if (patched) {
      const std::vector<std::uint8_t> image = patcher.GetPrimaryImage();
      FUZZ_CHECK(headAfter.compare(0, image.size(), std::string(image.begin(), image.end())) == 0,
                 "the head dump does not hold the patched primary image");
    }
  }
  const std::vector<std::uint8_t> primary = patcher.GetPrimaryImage(), backup = patcher.GetBackupImage();
  FUZZ_CHECK(primary.size() == patcher.GetUnpatchedPrimaryImage().size(), "the patched primary changed its size");
  FUZZ_CHECK(backup.size() == patcher.GetUnpatchedBackupImage().size(), "the patched backup changed its size");
  FUZZ_CHECK(!patched || !primary.empty(), "a patch answered true without a primary image");
  if (patched && primary != patcher.GetUnpatchedPrimaryImage() && primary.size() >= 2 * sectorSize) {
    std::uint64_t entriesLba = 0;
    std::memcpy(&entriesLba, primary.data() + sectorSize + 72, sizeof entriesLba);
    if (entriesLba < (1ull << 32)) CheckCrcs(primary, sectorSize, entriesLba * sectorSize, sectorSize);
  }
  if (!backup.empty() && backup != patcher.GetUnpatchedBackupImage() && backup.size() >= sectorSize) {
    // The backup image ends with its header; its array lies between them, where its entry LBA says.
    std::uint64_t myLba = 0, entriesLba = 0;
    std::memcpy(&myLba, backup.data() + backup.size() - sectorSize + 24, sizeof myLba);
    std::memcpy(&entriesLba, backup.data() + backup.size() - sectorSize + 72, sizeof entriesLba);
    const std::uint64_t distance = (myLba - entriesLba) * sectorSize;
    if (myLba > entriesLba && distance <= backup.size() - sectorSize)
      CheckCrcs(backup, backup.size() - sectorSize, backup.size() - sectorSize - distance, sectorSize);
  }
  return 0;
}
