// The storage layer over a machine built with the real tools: loading checks, the object namespace,
// device reads, device controls, volume queries, files, fault switches and shadow copies, with the
// tools' own readings (sfdisk, blkid, ntfsinfo, fsntfsinfo) as the oracles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/process/run_command.h"
#include "winsim/files/faulty_file_system.h"
#include "winsim/json/json_parse.h"
#include "winsim/memory/aligned_buffer.h"
#include "winsim/messages/system_error.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/disk_layout.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/shadow_copies.h"
#include "winsim/storage/storage_handle.h"
#include "winsim/storage/tests/storage_fixture.h"
#include "winsim/storage/volume_queries.h"
#include "winsim/text/utf.h"

namespace winsim {
namespace {

using picojson::value;
using storage::GetLe;
using storage_test::kMiB;
using storage_test::Shell;
using storage_test::Set;
using storage_test::StorageMachine;

std::wstring W(const std::string& s) { return Utf8ToWide(s); }
std::wstring VolumeName(const char* guid) { return L"\\\\?\\Volume" + W(guid) + L"\\"; }
// VolumeName ends in a backslash and so names the volume's root folder. Without that last
// character the same name opens the volume as a device, which the device controls need.
std::wstring VolumeDevice(const char* guid) {
  std::wstring name = VolumeName(guid);
  name.pop_back();
  return name;
}

// A failed open is reported with EXPECT, not ASSERT, because ASSERT cannot be used in a function
// that returns a value. The test therefore goes on with a handle that was never opened, and later
// failures in the same test may only follow from this one.
StorageHandle Open(const std::wstring& name) {
  StorageHandle h;
  WinError error = CreateFileW(name, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting, 0, &h);
  EXPECT_EQ(error, kErrorSuccess) << WideToUtf8(name);
  return h;
}

// Sends a control that takes no input and returns just the bytes the call reports as returned.
// Since the count starts at 0, a refused call that reports nothing gives an empty string, while a
// partial answer keeps its bytes beside an error such as kErrorMoreData. Check *error before
// reading fields from the result.
std::string Control(const StorageHandle& h, std::uint32_t code, std::uint32_t size, WinError* error) {
  std::string out(size, '\0');
  std::uint32_t returned = 0;
  *error = DeviceIoControl(h, code, nullptr, 0, out.data(), size, &returned);
  out.resize(returned);
  return out;
}

// Reads the whole image and cuts the range out. A range that runs past the end comes back shorter,
// and an offset beyond the end throws std::out_of_range.
std::string FileRange(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t size) {
  std::string all = testbed::ReadAll(path);
  return all.substr(offset, size);
}

// The bytes of a device read, for comparing with an image's.
std::string Text(const AlignedBuffer& buffer) {
  // The whole buffer is taken, whatever count the read reported. After a short read the tail would
  // still hold older bytes, so compare it only when the read filled the buffer.
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// GoogleTest constructs a new fixture object for each test, so every test builds its own machine
// under its own root. Profile edits, changed images and shadow copies of one test are not there
// for the next.
class StorageTest : public ::testing::Test {
 protected:
  StorageMachine machine_;
};

TEST_F(StorageTest, LoadsTheMachineAndRefusesInconsistentOnes) {
  storage::MachineRead read = storage::ReadMachine();
  ASSERT_TRUE(read.machine) << read.error;
  // Volume numbers start at 1 and array indexes at 0, so volumes[1] is volume 2, D:. Its extent
  // starts at sector 36864, and 36864 x 512 = 18874368 bytes, which is 18 MiB into disk 0.
  const storage::VolumeModel& d = read.machine->volumes[1];
  ASSERT_EQ(d.extents.size(), 1u);
  EXPECT_EQ(d.extents[0].offset, 36864u * 512);
  EXPECT_EQ(d.extents[0].length, 8 * kMiB);
  EXPECT_EQ(read.machine->volumes[6].sectorSize, 4096u);

  struct Case {
    // An initializer_list does not own its strings. They live as long as the cases array because
    // each list is written in place in the array's initializer; a Case copied out of this scope
    // would point at strings that are gone.
    std::initializer_list<std::string> member;
    value to;
    std::string says;
  } cases[] = {
      {{"volumes", "0", "partition", "number"}, value(9.0), "disk 0 has no partition 9"},
      {{"volumes", "1", "image"}, value("storage/vol1.img"), "image holds 16777216 bytes, its partition 8388608"},
      {{"volumes", "6", "extents", "0", "offset"}, value(static_cast<double>(12 * kMiB)), "ends past the end of disk 2"},
      {{"volumes", "6", "extents", "0", "offset"}, value(512.0), "is not on sector bounds"},
      {{"volumes", "5", "extents", "0", "offset"}, value(static_cast<double>(kMiB)), "overlaps another volume on disk 0"},
      {{"disks", "1", "image"}, value("storage/missing.img"), "disk 1: image"},
  };
  // Each case changes one member of a new copy, so one inconsistency never hides another. For
  // example, the 16 MiB vol1.img (16777216 bytes) is given to D:, whose partition holds 8388608;
  // offset 512 is no multiple of disk 2's 4096-byte sectors; and moving F:'s first extent to 1 MiB
  // puts it on C:, which starts at sector 2048, or 1 MiB.
  for (const Case& c : cases) {
    picojson::object storage = machine_.Storage();
    Set(storage, c.member, c.to);
    machine_.WriteProfile(storage);
    storage::MachineRead bad = storage::ReadMachine();
    EXPECT_FALSE(bad.machine) << c.says;
    EXPECT_NE(bad.error.find(c.says), std::string::npos) << bad.error;
    StorageHandle h;
    // One bad member makes the whole machine unusable: disk 0 does not open even when the fault
    // lies in a volume on disk 2. The share mode 3 is kFileShareRead | kFileShareWrite.
    EXPECT_EQ(CreateFileW(L"\\\\.\\PhysicalDrive0", kGenericRead, 3, kOpenExisting, 0, &h), kErrorInvalidData);
  }
}

// Every name form, in mixed case, with the answers for unknown and malformed names.
TEST_F(StorageTest, NamespaceResolvesEveryFormWithoutRegardToCase) {
  // The rows set apart three failures. A well-formed name of something absent gives
  // kErrorFileNotFound, a missing folder on the way gives kErrorPathNotFound, and a malformed GUID
  // or file name gives kErrorInvalidName; the two bad GUIDs have an 11-digit last group and the
  // letters zz. A bad drive number such as PhysicalDriveX still counts as not found.
  struct Case {
    std::wstring name;
    WinError error;
    StorageHandle::Kind kind;
  } cases[] = {
      {L"\\\\.\\physicaldrive0", kErrorSuccess, StorageHandle::Kind::disk},
      {L"\\\\.\\PHYSICALDRIVE2", kErrorSuccess, StorageHandle::Kind::disk},
      {L"\\\\?\\GlobalRoot\\Device\\Harddisk1\\DR0", kErrorSuccess, StorageHandle::Kind::disk},
      {L"\\\\?\\VOLUME" + W(storage_test::kGuidC), kErrorSuccess, StorageHandle::Kind::volume},
      {L"\\\\?\\volume{C0000000-0000-4000-8000-000000000001}", kErrorSuccess, StorageHandle::Kind::volume},
      {L"\\\\.\\e:", kErrorSuccess, StorageHandle::Kind::volume},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3", kErrorSuccess, StorageHandle::Kind::volume},
      {L"\\\\?\\globalroot\\device\\harddiskvolume6", kErrorSuccess, StorageHandle::Kind::volume},
      {L"C:\\windows\\WIN.INI", kErrorSuccess, StorageHandle::Kind::file},
      {VolumeName(storage_test::kGuidD) + L"reports\\Q1.TXT", kErrorSuccess, StorageHandle::Kind::file},
      {L"c:\\mnt\\data\\Reports\\q1.txt", kErrorSuccess, StorageHandle::Kind::file},
      {L"\\\\.\\PhysicalDrive3", kErrorFileNotFound, {}},
      {L"\\\\.\\PhysicalDriveX", kErrorFileNotFound, {}},
      {L"\\\\?\\Volume" + W(storage_test::kGuidHidden), kErrorFileNotFound, {}},  // GLOBALROOT only
      {L"\\\\?\\Volume{99999999-0000-4000-8000-000000000001}", kErrorFileNotFound, {}},
      {L"\\\\?\\Volume{c0000000-0000-4000-8000-00000000001}", kErrorInvalidName, {}},
      {L"\\\\?\\Volume{c0000000-0000-4000-8000-0000000000zz}", kErrorInvalidName, {}},
      {L"\\\\.\\Q:", kErrorFileNotFound, {}},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume99", kErrorFileNotFound, {}},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", kErrorFileNotFound, {}},
      {L"\\\\?\\GLOBALROOT\\Nowhere\\HarddiskVolume1", kErrorPathNotFound, {}},
      {L"C:\\Windows\\missing.txt", kErrorFileNotFound, {}},
      {L"C:\\NoFolder\\missing.txt", kErrorPathNotFound, {}},
      {L"C:\\Windows\\a<b", kErrorInvalidName, {}},
      {L"C:\\Windows\\win.ini:stream", kErrorInvalidName, {}},
  };
  for (const Case& c : cases) {
    StorageHandle h;
    EXPECT_EQ(CreateFileW(c.name, kGenericRead, 3, kOpenExisting, 0, &h), c.error) << WideToUtf8(c.name);
    // A name that fails to open has no kind to compare, so those rows leave theirs at the default
    // {}.
    if (c.error == kErrorSuccess) {
      EXPECT_EQ(h.kind(), c.kind) << WideToUtf8(c.name);
    }
  }
  // A folder needs backup semantics; a volume's root with them is a folder handle.
  StorageHandle root;
  EXPECT_EQ(CreateFileW(VolumeName(storage_test::kGuidC), kGenericRead, 3, kOpenExisting, 0, &root), kErrorAccessDenied);
  ASSERT_EQ(CreateFileW(VolumeName(storage_test::kGuidC), kGenericRead, 3, kOpenExisting, kFileFlagBackupSemantics, &root),
            kErrorSuccess);
  EXPECT_EQ(root.kind(), StorageHandle::Kind::directory);
  char byte;
  std::uint32_t done = 0;
  // A folder handle opens but has no bytes to read, so the read fails with kErrorInvalidFunction
  // and not with an end-of-file result.
  EXPECT_EQ(ReadFile(root, &byte, 1, &done), kErrorInvalidFunction);
}

// A disk reads as its base image with each volume laid over its extents; reads are sector-aligned,
// short across the end and refused at it.
TEST_F(StorageTest, DiskReadsAreTheBaseImageWithVolumesLaidOver) {
  StorageHandle disk0 = Open(L"\\\\.\\PhysicalDrive0");
  AlignedBuffer sector(512);
  std::uint32_t done = 0;
  // Sector 0 belongs to no volume, so it comes from disk0.img itself. Sector 2048 is where C:
  // begins, so the next read must show the first bytes of vol1.img instead of what disk0.img holds
  // there.
  ASSERT_EQ(ReadFileAt(disk0, 0, sector.data(), 512, &done), kErrorSuccess);
  EXPECT_EQ(Text(sector), FileRange(machine_.Image("disk0.img"), 0, 512));
  AlignedBuffer boot(4096);
  ASSERT_EQ(ReadFileAt(disk0, 2048 * 512, boot.data(), 4096, &done), kErrorSuccess);
  EXPECT_EQ(Text(boot), FileRange(machine_.Image("vol1.img"), 0, 4096));
  // Across the end of F's first half and into D's region: each piece from its own image.
  AlignedBuffer spanned(8192);
  // F:'s first extent covers 48 to 56 MiB of disk 0. The read starts 4096 bytes before its end, so
  // the first half is vol6.img from 8 MiB - 4096 and the second half is disk0.img from 56 MiB,
  // where no volume lies. One read is thus served from two images.
  ASSERT_EQ(ReadFileAt(disk0, 56 * kMiB - 4096, spanned.data(), 8192, &done), kErrorSuccess);
  EXPECT_EQ(Text(spanned).substr(0, 4096), FileRange(machine_.Image("vol6.img"), 8 * kMiB - 4096, 4096));
  EXPECT_EQ(Text(spanned).substr(4096), FileRange(machine_.Image("disk0.img"), 56 * kMiB, 4096));
  StorageHandle disk1 = Open(L"\\\\.\\PhysicalDrive1");
  AlignedBuffer second(4096);
  // F:'s second extent starts at 80 MiB on disk 1. The first extent used up 8 MiB of the volume,
  // so this disk position maps to offset 8 MiB of vol6.img, not to its start.
  ASSERT_EQ(ReadFileAt(disk1, 80 * kMiB, second.data(), 4096, &done), kErrorSuccess);
  EXPECT_EQ(Text(second), FileRange(machine_.Image("vol6.img"), 8 * kMiB, 4096));

  // Position and length are checked separately: 100 is a bad position with a good length, and 500
  // a bad length at a good position. The unit is the disk's own sector size, so position 512 is
  // refused on disk 2 although disk 0 accepts it.
  EXPECT_EQ(ReadFileAt(disk0, 100, sector.data(), 512, &done), kErrorInvalidParameter);
  EXPECT_EQ(ReadFileAt(disk0, 0, sector.data(), 500, &done), kErrorInvalidParameter);
  StorageHandle disk2 = Open(L"\\\\.\\PhysicalDrive2");
  EXPECT_EQ(ReadFileAt(disk2, 512, boot.data(), 4096, &done), kErrorInvalidParameter);  // 4096-byte sectors
  // Disk 0 is 64 MiB long, so only one sector is left at 64 MiB - 512. The 4096-byte request
  // succeeds with 512 bytes. Starting at the end or beyond it is an error, not a read of zero
  // bytes.
  EXPECT_EQ(ReadFileAt(disk0, 64 * kMiB - 512, boot.data(), 4096, &done), kErrorSuccess);
  EXPECT_EQ(done, 512u);
  EXPECT_EQ(ReadFileAt(disk0, 64 * kMiB, sector.data(), 512, &done), kErrorHandleEof);
  EXPECT_EQ(ReadFileAt(disk0, 65 * kMiB, sector.data(), 512, &done), kErrorHandleEof);
  // The file pointer of ReadFile and SetFilePointerEx.
  std::uint64_t at = 0;
  ASSERT_EQ(SetFilePointerEx(disk0, 2048 * 512, kFileBegin, &at), kErrorSuccess);
  ASSERT_EQ(ReadFile(disk0, sector.data(), 512, &done), kErrorSuccess);
  EXPECT_EQ(Text(sector), FileRange(machine_.Image("vol1.img"), 0, 512));
  // After the read the file pointer is at 1 MiB + 512. Adding the smallest 64-bit value to it
  // still gives a negative position, so seeking from the current position fails as seeking from
  // the start does. That value has no positive counterpart in 64 bits, so a check that negates the
  // distance would overflow.
  EXPECT_EQ(SetFilePointerEx(disk0, -1, kFileBegin, &at), kErrorNegativeSeek);
  EXPECT_EQ(SetFilePointerEx(disk0, std::numeric_limits<std::int64_t>::min(), kFileBegin, &at), kErrorNegativeSeek);
  EXPECT_EQ(SetFilePointerEx(disk0, std::numeric_limits<std::int64_t>::min(), kFileCurrent, &at), kErrorNegativeSeek);
  std::uint64_t size = 0;
  // A device has no file size to ask for here; its length comes from kIoctlDiskGetLengthInfo.
  EXPECT_EQ(GetFileSizeEx(disk0, &size), kErrorInvalidFunction);
  EXPECT_EQ(WriteFile(disk0, sector.data(), 512, &done), kErrorWriteProtect);
  EXPECT_EQ(SetEndOfFile(disk0), kErrorInvalidFunction);
  EXPECT_EQ(CloseHandle(disk0), kErrorSuccess);
  // The first close makes the handle invalid, so a second close and a later read both answer
  // kErrorInvalidHandle.
  EXPECT_EQ(CloseHandle(disk0), kErrorInvalidHandle);
  EXPECT_EQ(ReadFileAt(disk0, 0, sector.data(), 512, &done), kErrorInvalidHandle);
}

// Device reads are never cached, so their buffer must start on the device's sector size as their
// position and length do; a file's read takes any buffer.
TEST_F(StorageTest, DeviceReadsRefuseABufferOffTheSectorStart) {
  storage::ShadowCopy copy;
  ASSERT_EQ(storage::CreateShadowCopy(VolumeName(storage_test::kGuidC), &copy), kErrorSuccess);
  const std::wstring shadow = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_wstring(copy.number);
  // The largest case starts 4096 bytes in and reads 4096 more, which ends exactly at the end of
  // the 8192 bytes. Raise this size along with any larger shift or length.
  AlignedBuffer area(2 * 4096);
  struct Case {
    std::wstring name;
    std::size_t shift;  // of the buffer from the start of the area
    std::uint32_t length;
    WinError error;
  } cases[] = {
      {L"\\\\.\\PhysicalDrive0", 1, 512, kErrorInvalidParameter},
      {L"\\\\.\\PhysicalDrive0", 512, 512, kErrorSuccess},
      {L"\\\\.\\PhysicalDrive2", 512, 4096, kErrorInvalidParameter},  // 4096-byte sectors
      {L"\\\\.\\PhysicalDrive2", 4096, 4096, kErrorSuccess},
      {L"\\\\.\\C:", 1, 512, kErrorInvalidParameter},
      {L"\\\\.\\G:", 512, 4096, kErrorInvalidParameter},  // on a disk of 4096-byte sectors
      {shadow, 1, 4096, kErrorInvalidParameter},
      {shadow, 0, 4096, kErrorSuccess},
      {L"C:\\Windows\\win.ini", 1, 16, kErrorSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name) + " buffer +" + std::to_string(c.shift));
    StorageHandle h = Open(c.name);
    // The count starts at 1 so that a refused read has to set it to 0 itself; starting at 0 would
    // let a read that never touches it pass.
    std::uint32_t done = 1;
    EXPECT_EQ(ReadFileAt(h, 0, area.data() + c.shift, c.length, &done), c.error);
    EXPECT_EQ(done, c.error == kErrorSuccess ? c.length : 0u);
    EXPECT_EQ(ReadFile(h, area.data() + c.shift, c.length, &done), c.error);
    std::uint64_t at = 0;
    // Moving by 0 from the current position only asks where the pointer is. Both reads have run by
    // now, yet a 512-byte case expects 512 and not 1024, because ReadFileAt leaves the pointer
    // alone and only ReadFile advances it.
    ASSERT_EQ(SetFilePointerEx(h, 0, kFileCurrent, &at), kErrorSuccess);
    EXPECT_EQ(at, c.error == kErrorSuccess ? c.length : 0u);  // a refused read leaves the file pointer
  }
}


// Eight threads read through one handle at positions of their own. ReadFileAt must not go through
// a shared file pointer, or one thread's position would send another to the wrong bytes and the
// comparison with vol5.img would fail.
TEST_F(StorageTest, ConcurrentPositionedReadsOfOneHandle) {
  StorageHandle disk = Open(L"\\\\.\\PhysicalDrive1");
  const std::string image = testbed::ReadAll(machine_.Image("disk1.img"));
  const std::string e = testbed::ReadAll(machine_.Image("vol5.img"));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread seeds its own generator with its index, so no generator is shared and every
      // run reads the same positions.
      std::mt19937 random(t);
      AlignedBuffer buffer(65536);
      for (int i = 0; i < 200; ++i) {
        // E: starts at 41 MiB on disk 1, and the reads stay in its first 32 MiB, which is 65536
        // sectors. A read takes 128 sectors, so the start is drawn from 0 to 65407 and the last
        // sector touched is 65534. Multiplying by 512 keeps the position on a sector bound.
        const std::uint64_t at = 41 * kMiB + (random() % (32 * kMiB / 512 - 128)) * 512;
        std::uint32_t done = 0;
        if (ReadFileAt(disk, at, buffer.data(), 65536, &done) != kErrorSuccess || done != 65536 ||
            Text(buffer) != e.substr(at - 41 * kMiB, 65536))
          ++mismatches;
      }
    });
  }
  // The threads use this function's locals by reference, so all must be joined before the count is
  // read and before the locals go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The layout answer, decoded here, equals sfdisk's reading of the tables.
TEST_F(StorageTest, DriveLayoutMatchesSfdisk) {
  WinError error = 0;
  StorageHandle disk0 = Open(L"\\\\.\\PhysicalDrive0");
  // 18624 bytes are 48 for the header and 144 for each of 129 entries, far more than the 12
  // entries (1776 bytes) this disk needs.
  std::string layout = Control(disk0, kIoctlDiskGetDriveLayoutEx, 18624, &error);
  ASSERT_EQ(error, kErrorSuccess);
  ASSERT_EQ(layout.size(), 48u + 12 * 144);  // the MBR and two EBRs, four entries each
  EXPECT_EQ(GetLe<std::uint32_t>(layout.data(), 0), storage::kPartitionStyleMbr);
  EXPECT_EQ(GetLe<std::uint32_t>(layout.data(), 4), 12u);
  EXPECT_EQ(GetLe<std::uint32_t>(layout.data(), 8), 0x1234abcdu);
  picojson::value sfdisk;
  ASSERT_TRUE(json::Parse(Shell("sfdisk --json '" + machine_.Image("disk0.img").string() + "'"), sfdisk).empty());
  const auto& parts = sfdisk.get("partitiontable").get("partitions").get<picojson::array>();
  // The pointer is worked out from layout at each call, so the same lambda serves disk 1 after
  // layout is assigned again. A pointer taken before that assignment must not be used after it.
  auto entry = [&](int i) { return layout.data() + 48 + 144 * i; };
  // Slots: 0 primary, 1 extended, 2-3 empty; 4 logical, 5 link, 6-7 empty; 8 logical, 9-11 empty.
  const int slots[] = {0, 1, 4, 8};
  // sfdisk lists only the partitions in use, while the answer keeps the empty and link slots, so
  // slots[] pairs the two. sfdisk counts in sectors and the answer in bytes: D:'s start of 36864
  // becomes 18874368. The type is hexadecimal text, hence base 16, and \"bootable\" is present
  // only on an active partition, so its presence is the flag.
  for (int k = 0; k < 4; ++k) {
    const char* e = entry(slots[k]);
    EXPECT_EQ(GetLe<std::uint64_t>(e, 8), static_cast<std::uint64_t>(parts[k].get("start").get<double>()) * 512) << k;
    EXPECT_EQ(GetLe<std::uint64_t>(e, 16), static_cast<std::uint64_t>(parts[k].get("size").get<double>()) * 512) << k;
    EXPECT_EQ(GetLe<std::uint8_t>(e, 32), std::stoul(parts[k].get("type").get<std::string>(), nullptr, 16)) << k;
    EXPECT_EQ(GetLe<std::uint8_t>(e, 33) != 0, parts[k].contains("bootable")) << k;
  }
  // Numbers go only to partitions that can hold a volume, so the four used slots read 1, 0, 2, 3
  // and the first logical partition is number 2.
  EXPECT_EQ(GetLe<std::uint32_t>(entry(0), 24), 1u);
  EXPECT_EQ(GetLe<std::uint32_t>(entry(1), 24), 0u);  // the container has no number
  EXPECT_EQ(GetLe<std::uint32_t>(entry(4), 24), 2u);
  EXPECT_EQ(GetLe<std::uint32_t>(entry(8), 24), 3u);
  // D: starts at sector 36864 and this field says 2048, which puts its EBR at sector 34816. The
  // starting offset in the same entry is counted from the start of the disk instead, as is that of
  // the link: sector 53248 is 26 MiB, right where D: ends.
  EXPECT_EQ(GetLe<std::uint32_t>(entry(4), 36), 2048u);  // relative to its EBR
  EXPECT_EQ(GetLe<std::uint8_t>(entry(5), 32), 0x05);    // the link to the second EBR
  EXPECT_EQ(GetLe<std::uint64_t>(entry(5), 8), 53248u * 512);
  EXPECT_EQ(GetLe<std::uint8_t>(entry(2), 32), 0);
  EXPECT_EQ(GetLe<std::uint64_t>(entry(2), 16), 0u);

  StorageHandle disk1 = Open(L"\\\\.\\PhysicalDrive1");
  layout = Control(disk1, kIoctlDiskGetDriveLayoutEx, 18624, &error);
  ASSERT_EQ(error, kErrorSuccess);
  ASSERT_EQ(layout.size(), 48u + 2 * 144);
  ASSERT_TRUE(json::Parse(Shell("sfdisk --json '" + machine_.Image("disk1.img").string() + "'"), sfdisk).empty());
  const auto& table = sfdisk.get("partitiontable");
  storage::GuidBytes id{};
  ASSERT_TRUE(storage::ParseGuid(table.get("id").get<std::string>(), &id));
  // GUIDs are compared as 16 raw bytes, not as text, so letter case plays no part and a field
  // stored in the wrong byte order fails the test.
  EXPECT_EQ(std::string(layout.data() + 8, 16), std::string(reinterpret_cast<const char*>(id.data()), 16));
  EXPECT_EQ(GetLe<std::uint64_t>(layout.data(), 24), static_cast<std::uint64_t>(table.get("firstlba").get<double>()) * 512);
  // sfdisk's lastlba is itself usable, so the count needs the + 1: with a first sector of 2048 and
  // a last of 4095 there are 2048 sectors, or 1048576 bytes.
  EXPECT_EQ(GetLe<std::uint64_t>(layout.data(), 32),
            static_cast<std::uint64_t>(table.get("lastlba").get<double>() - table.get("firstlba").get<double>() + 1) * 512);
  EXPECT_EQ(GetLe<std::uint32_t>(layout.data(), 40), 128u);
  const auto& gparts = table.get("partitions").get<picojson::array>();
  for (int k = 0; k < 2; ++k) {
    const char* e = entry(k);
    storage::GuidBytes type{}, unique{};
    ASSERT_TRUE(storage::ParseGuid(gparts[k].get("type").get<std::string>(), &type));
    ASSERT_TRUE(storage::ParseGuid(gparts[k].get("uuid").get<std::string>(), &unique));
    EXPECT_EQ(GetLe<std::uint32_t>(e, 0), storage::kPartitionStyleGpt);
    EXPECT_EQ(GetLe<std::uint64_t>(e, 8), static_cast<std::uint64_t>(gparts[k].get("start").get<double>()) * 512);
    EXPECT_EQ(GetLe<std::uint32_t>(e, 24), static_cast<std::uint32_t>(k + 1));
    EXPECT_EQ(std::string(e + 32, 16), std::string(reinterpret_cast<const char*>(type.data()), 16));
    EXPECT_EQ(std::string(e + 48, 16), std::string(reinterpret_cast<const char*>(unique.data()), 16));
    std::u16string name;
    // The name field is 36 UTF-16 units from byte 72 to the entry's end at 144. A name that fills
    // it has no terminating zero, so the loop must also stop at 36 or it would run into the next
    // entry.
    for (int c = 0; c < 36 && GetLe<std::uint16_t>(e, 72 + 2 * c) != 0; ++c) name.push_back(GetLe<std::uint16_t>(e, 72 + 2 * c));
    EXPECT_EQ(WideToUtf8(Utf16ToWide(name)), gparts[k].get("name").get<std::string>());
  }
  EXPECT_EQ(GetLe<std::uint64_t>(entry(0), 64), 1u);             // RequiredPartition
  EXPECT_EQ(GetLe<std::uint64_t>(entry(1), 64), 1ull << 63);     // GUID:63
  // A RAW disk answers the header alone; a short buffer is refused whole.
  StorageHandle disk2 = Open(L"\\\\.\\PhysicalDrive2");
  layout = Control(disk2, kIoctlDiskGetDriveLayoutEx, 18624, &error);
  ASSERT_EQ(error, kErrorSuccess);
  EXPECT_EQ(layout.size(), 48u);
  EXPECT_EQ(GetLe<std::uint32_t>(layout.data(), 0), storage::kPartitionStyleRaw);
  // The buffer has room for the header and one entry of the twelve. Nothing at all is returned,
  // unlike the geometry and extents controls, which give a partial answer with kErrorMoreData.
  layout = Control(disk0, kIoctlDiskGetDriveLayoutEx, 48 + 144, &error);
  EXPECT_EQ(error, kErrorInsufficientBuffer);
  EXPECT_TRUE(layout.empty());
}

TEST_F(StorageTest, DiskGeometryAttributesLengthAndPartitionInfo) {
  WinError error = 0;
  StorageHandle disk2 = Open(L"\\\\.\\PhysicalDrive2");
  std::string g = Control(disk2, kIoctlDiskGetDriveGeometryEx, 256, &error);
  ASSERT_EQ(error, kErrorSuccess);
  ASSERT_EQ(g.size(), 56u);
  // Cylinders are a whole-number division, so any remainder is lost. A cylinder of 4096-byte
  // sectors is 255 x 63 x 4096 = 65802240 bytes, more than this 16 MiB disk, so the count is 0.
  // Disk 0 has 512-byte sectors and 8225280 bytes to a cylinder, which gives 8 for its 64 MiB.
  EXPECT_EQ(GetLe<std::uint64_t>(g.data(), 0), 16 * kMiB / (255 * 63 * 4096));
  EXPECT_EQ(GetLe<std::uint32_t>(g.data(), 8), kMediaTypeFixed);
  EXPECT_EQ(GetLe<std::uint32_t>(g.data(), 12), 255u);
  EXPECT_EQ(GetLe<std::uint32_t>(g.data(), 16), 63u);
  EXPECT_EQ(GetLe<std::uint32_t>(g.data(), 20), 4096u);
  EXPECT_EQ(GetLe<std::uint64_t>(g.data(), 24), 16 * kMiB);
  EXPECT_EQ(GetLe<std::uint32_t>(g.data(), 36), storage::kPartitionStyleRaw);
  StorageHandle disk0 = Open(L"\\\\.\\PhysicalDrive0");
  g = Control(disk0, kIoctlDiskGetDriveGeometryEx, 40, &error);
  EXPECT_EQ(error, kErrorMoreData);  // 40 of the 56 bytes
  ASSERT_EQ(g.size(), 40u);
  EXPECT_EQ(GetLe<std::uint64_t>(g.data(), 0), 64 * kMiB / (255 * 63 * 512));
  EXPECT_EQ(GetLe<std::uint32_t>(g.data(), 32), 24u);
  EXPECT_EQ(GetLe<std::uint32_t>(g.data(), 36), storage::kPartitionStyleMbr);
  // A short buffer is treated in two ways: 40 bytes get the leading part of the answer, but 16 are
  // too few for any answer and are refused.
  Control(disk0, kIoctlDiskGetDriveGeometryEx, 16, &error);
  EXPECT_EQ(error, kErrorInsufficientBuffer);

  // This control answers by its error code alone, so both buffers and the returned count may be
  // null.
  EXPECT_EQ(DeviceIoControl(disk0, kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, nullptr), kErrorSuccess);
  std::string a = Control(disk0, kIoctlDiskGetDiskAttributes, 16, &error);
  ASSERT_EQ(error, kErrorSuccess);
  // The first field of the answer is its own size, 16, and the attributes follow at byte 8. Zero
  // means that no attribute is set; an offline disk would show kDiskAttributeOffline there.
  EXPECT_EQ(GetLe<std::uint32_t>(a.data(), 0), 16u);
  EXPECT_EQ(GetLe<std::uint64_t>(a.data(), 8), 0u);
  std::string length = Control(disk0, kIoctlDiskGetLengthInfo, 8, &error);
  ASSERT_EQ(error, kErrorSuccess);
  EXPECT_EQ(GetLe<std::uint64_t>(length.data(), 0), 64 * kMiB);

  StorageHandle d = Open(VolumeDevice(storage_test::kGuidD));
  // A volume that fills one partition answers with the same 144-byte entry that the disk's layout
  // has for it, so D: shows number 2 and its offset on the disk, not an offset within the volume.
  std::string p = Control(d, kIoctlDiskGetPartitionInfoEx, 144, &error);
  ASSERT_EQ(error, kErrorSuccess);
  ASSERT_EQ(p.size(), 144u);
  EXPECT_EQ(GetLe<std::uint64_t>(p.data(), 8), 36864u * 512);
  EXPECT_EQ(GetLe<std::uint64_t>(p.data(), 16), 8 * kMiB);
  EXPECT_EQ(GetLe<std::uint32_t>(p.data(), 24), 2u);
  EXPECT_EQ(GetLe<std::uint8_t>(p.data(), 32), 7);
  StorageHandle esp = Open(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4");
  p = Control(esp, kIoctlDiskGetPartitionInfoEx, 144, &error);
  ASSERT_EQ(error, kErrorSuccess);
  EXPECT_EQ(GetLe<std::uint32_t>(p.data(), 0), storage::kPartitionStyleGpt);
  storage::GuidBytes unique{};
  ASSERT_TRUE(storage::ParseGuid(storage_test::kEspUniqueGuid, &unique));
  EXPECT_EQ(std::string(p.data() + 48, 16), std::string(reinterpret_cast<const char*>(unique.data()), 16));
  StorageHandle f = Open(VolumeDevice(storage_test::kGuidF));
  Control(f, kIoctlDiskGetPartitionInfoEx, 144, &error);
  EXPECT_EQ(error, kErrorInvalidFunction);  // a spanned volume fills no one partition
  // Length is still defined for a spanned volume: the two 8 MiB extents add up to 16 MiB. Geometry
  // is refused like the partition query.
  length = Control(f, kIoctlDiskGetLengthInfo, 8, &error);
  EXPECT_EQ(GetLe<std::uint64_t>(length.data(), 0), 16 * kMiB);
  EXPECT_EQ(DeviceIoControl(f, kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, nullptr), kErrorSuccess);
  Control(f, kIoctlDiskGetDriveGeometryEx, 256, &error);
  EXPECT_EQ(error, kErrorInvalidFunction);
}

TEST_F(StorageTest, VolumeExtentsWithTheirBufferRules) {
  WinError error = 0;
  StorageHandle f = Open(VolumeDevice(storage_test::kGuidF));
  // 32 bytes hold the 8-byte header and one 24-byte extent. The call fills in the true count even
  // so, and a caller uses that to size the next try: 8 + 24 x 2 = 56. With 31 bytes not even one
  // extent fits, which is a different error and not a request to grow by the count.
  std::string answer = Control(f, kIoctlVolumeGetVolumeDiskExtents, 32, &error);
  EXPECT_EQ(error, kErrorMoreData);
  ASSERT_GE(answer.size(), 4u);
  EXPECT_EQ(GetLe<std::uint32_t>(answer.data(), 0), 2u);  // the size needed: 8 + 24 x 2
  Control(f, kIoctlVolumeGetVolumeDiskExtents, 31, &error);
  EXPECT_EQ(error, kErrorInsufficientBuffer);
  answer = Control(f, kIoctlVolumeGetVolumeDiskExtents, 56, &error);
  ASSERT_EQ(error, kErrorSuccess);
  ASSERT_EQ(answer.size(), 56u);
  // Extent i starts at byte 8 + 24 x i, with the disk number first, the offset 8 bytes in and the
  // length 16 bytes in. The extents come in the order of the volume's own bytes, so disk 0's half
  // precedes disk 1's.
  EXPECT_EQ(GetLe<std::uint32_t>(answer.data(), 8), 0u);
  EXPECT_EQ(GetLe<std::uint64_t>(answer.data(), 16), 48 * kMiB);
  EXPECT_EQ(GetLe<std::uint64_t>(answer.data(), 24), 8 * kMiB);
  EXPECT_EQ(GetLe<std::uint32_t>(answer.data(), 32), 1u);
  EXPECT_EQ(GetLe<std::uint64_t>(answer.data(), 40), 80 * kMiB);
  StorageHandle disk = Open(L"\\\\.\\PhysicalDrive0");
  Control(disk, kIoctlVolumeGetVolumeDiskExtents, 64, &error);
  EXPECT_EQ(error, kErrorInvalidFunction);
}

TEST_F(StorageTest, NtfsVolumeDataOnNtfsOnly) {
  WinError error = 0;
  StorageHandle e = Open(L"\\\\.\\E:");
  std::string data = Control(e, kFsctlGetNtfsVolumeData, 96, &error);
  ASSERT_EQ(error, kErrorSuccess);
  // Byte 40 holds the sector size, byte 44 the cluster size and byte 52 the whole clusters in a
  // file record. E: has 128 KiB clusters (131072), so its record count rounds to 0; on G: a record
  // takes one whole cluster.
  EXPECT_EQ(GetLe<std::uint32_t>(data.data(), 44), 131072u);
  EXPECT_EQ(GetLe<std::uint32_t>(data.data(), 52), 0u);  // a record is smaller than a cluster
  StorageHandle g = Open(L"\\\\.\\G:");
  data = Control(g, kFsctlGetNtfsVolumeData, 96, &error);
  ASSERT_EQ(error, kErrorSuccess);
  EXPECT_EQ(GetLe<std::uint32_t>(data.data(), 40), 4096u);
  EXPECT_EQ(GetLe<std::uint32_t>(data.data(), 52), 1u);
  // One byte less than the full 96 is refused; there is no partial answer here.
  Control(g, kFsctlGetNtfsVolumeData, 95, &error);
  EXPECT_EQ(error, kErrorInsufficientBuffer);
  StorageHandle esp = Open(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4");
  Control(esp, kFsctlGetNtfsVolumeData, 96, &error);
  EXPECT_EQ(error, kErrorInvalidFunction);  // FAT32
  StorageHandle disk = Open(L"\\\\.\\PhysicalDrive0");
  Control(disk, kFsctlGetNtfsVolumeData, 96, &error);
  EXPECT_EQ(error, kErrorInvalidFunction);
}

TEST_F(StorageTest, VolumeInformationRootsAndOverrides) {
  VolumeInformation info;
  ASSERT_EQ(GetVolumeInformationW(L"c:\\mnt\\data\\", &info), kErrorSuccess);
  EXPECT_EQ(info.label, L"Data");
  EXPECT_EQ(info.fileSystem, L"NTFS");
  EXPECT_EQ(info.flags, 0x03E700FFu);
  ASSERT_EQ(GetVolumeInformationW(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4\\", &info), kErrorSuccess);
  EXPECT_EQ(info.fileSystem, L"FAT32");
  EXPECT_EQ(info.serial, 0x5e1f0001u);
  EXPECT_EQ(info.label, L"SYSTEM");
  // The path must be a root and must end in a backslash, and each way to miss gets its own code:
  // no backslash, a folder below the root, an unknown drive. GetDriveTypeW has no error to return,
  // so it answers kDriveNoRootDir for all three.
  EXPECT_EQ(GetVolumeInformationW(L"C:", &info), kErrorInvalidName);
  EXPECT_EQ(GetVolumeInformationW(L"C:\\Windows\\", &info), kErrorDirNotRoot);
  EXPECT_EQ(GetVolumeInformationW(L"Q:\\", &info), kErrorPathNotFound);
  EXPECT_EQ(GetDriveTypeW(L"C:\\"), kDriveFixed);
  EXPECT_EQ(GetDriveTypeW(L"C:"), kDriveNoRootDir);
  EXPECT_EQ(GetDriveTypeW(L"Q:\\"), kDriveNoRootDir);
  EXPECT_EQ(GetDriveTypeW(L"C:\\Windows\\"), kDriveNoRootDir);

  // Index 4 is volume 5, E:. The overrides replace what the file system itself would report, so an
  // NTFS image answers as CSVFS. Numbers are written as doubles because picojson keeps them that
  // way; the drive type 2 comes back as kDriveRemovable.
  picojson::object storage = machine_.Storage();
  picojson::object overrides;
  overrides["file_system"] = value("CSVFS");
  overrides["flags"] = value(32768.0);
  overrides["label"] = value("Cluster");
  overrides["serial"] = value(4660.0);
  Set(storage, {"volumes", "4", "overrides"}, value(overrides));
  Set(storage, {"volumes", "4", "drive_type"}, value(2.0));
  machine_.WriteProfile(storage);
  ASSERT_EQ(GetVolumeInformationW(L"E:\\", &info), kErrorSuccess);
  EXPECT_EQ(info.fileSystem, L"CSVFS");
  EXPECT_EQ(info.flags, 32768u);
  EXPECT_EQ(info.label, L"Cluster");
  EXPECT_EQ(info.serial, 4660u);
  EXPECT_EQ(GetDriveTypeW(L"E:\\"), kDriveRemovable);
}

TEST_F(StorageTest, FreeSpaceFromTheFileSystemsOwnAllocation) {
  std::uint64_t caller = 0, total = 0, free = 0;
  ASSERT_EQ(GetDiskFreeSpaceExW(L"E:\\", &caller, &total, &free), kErrorSuccess);
  const testbed::disk_tools::NtfsInfo info = testbed::disk_tools::Ntfsinfo(machine_.Image("vol5.img"));
  // ntfsinfo counts clusters, so its figures are multiplied by the volume's cluster size, 131072
  // for E: and 4096 for C:. The caller's share equals all the free space, since no quota is
  // applied.
  EXPECT_EQ(total, info.clusters * 131072);
  EXPECT_EQ(free, info.freeClusters * 131072);
  EXPECT_EQ(caller, free);
  // Each output may be null when it is not wanted.
  ASSERT_EQ(GetDiskFreeSpaceExW(L"C:\\Windows", nullptr, &total, nullptr), kErrorSuccess);  // any folder of C:
  EXPECT_EQ(total, testbed::disk_tools::Ntfsinfo(machine_.Image("vol1.img")).clusters * 4096);
  // FAT32: the free FAT entries, as fsck.vfat counts them.
  ASSERT_EQ(GetDiskFreeSpaceExW(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4\\", nullptr, &total, &free), kErrorSuccess);
  const std::string fsck = Shell("fsck.vfat -n -v '" + machine_.Image("vol4.img").string() + "'");
  // The text after the last comma has the form used/total clusters. An ending of 10/100 clusters
  // gives used 10 and all 100, and stoull stops at the first character that is no digit. A cluster
  // is one 512-byte sector here, so the total would be 51200 bytes and the free space 46080.
  const std::string clusters = fsck.substr(fsck.rfind(", ") + 2);
  const std::uint64_t used = std::stoull(clusters.substr(0, clusters.find('/')));
  const std::uint64_t all = std::stoull(clusters.substr(clusters.find('/') + 1));
  EXPECT_EQ(total, all * 512);
  EXPECT_EQ(free, (all - used) * 512);
  // A folder on no volume of the machine: its host file system, or the space the profile gives it.
  const std::wstring host = W(machine_.root().string());
  ASSERT_EQ(GetDiskFreeSpaceExW(host, nullptr, &total, nullptr), kErrorSuccess);
  EXPECT_GT(total, 0u);
  picojson::object storage = machine_.Storage();
  picojson::object space;
  // These are 1000 GiB and 400 GiB. Both are far below 2^53, so a double holds them exactly and
  // the comparison can be for equality.
  space["capacity"] = value(1073741824000.0);
  space["available"] = value(429496729600.0);
  picojson::object failing;
  failing["error"] = value(21.0);
  picojson::object folders;
  folders[machine_.root().string() + "/cache"] = value(space);
  folders[machine_.root().string() + "/cache/off"] = value(failing);
  storage["folder_space"] = value(folders);
  machine_.WriteProfile(storage);
  // A folder takes the figures of the entry it lies under, matched without regard to case, and
  // this path need not exist. The closer entry wins: cache/off fails with its own code 21 although
  // cache above it has space to report.
  ASSERT_EQ(GetDiskFreeSpaceExW(host + L"/CACHE/lc", &caller, &total, &free), kErrorSuccess);
  EXPECT_EQ(total, 1073741824000u);
  EXPECT_EQ(free, 429496729600u);
  EXPECT_EQ(caller, free);
  EXPECT_EQ(GetDiskFreeSpaceExW(host + L"/cache/off", nullptr, &total, nullptr), 21u);
  std::filesystem::create_directories(machine_.root() / "cachex");
  // The path starts with the same letters as the cache entry but is a separate folder. A match on
  // plain text prefixes would wrongly give it the 1000 GiB.
  ASSERT_EQ(GetDiskFreeSpaceExW(host + L"/cachex", nullptr, &total, nullptr), kErrorSuccess);  // not below it
  EXPECT_NE(total, 1073741824000u);
}

TEST_F(StorageTest, VolumeEnumerationAndNames) {
  wchar_t name[261];
  VolumeFind find;
  ASSERT_EQ(FindFirstVolumeW(name, 260, &find), kErrorSuccess);
  std::vector<std::wstring> names{name};
  while (FindNextVolumeW(find, name, 260) == kErrorSuccess) names.push_back(name);
  // Once the list is used up, asking again gives the same answer and does not start over. The find
  // handle remains open until it is closed.
  EXPECT_EQ(FindNextVolumeW(find, name, 260), kErrorNoMoreFiles);
  EXPECT_EQ(FindVolumeClose(find), kErrorSuccess);
  // The names come in device number order. Volume 3 is missing because it can be reached only by
  // its GLOBALROOT name.
  EXPECT_EQ(names, (std::vector<std::wstring>{VolumeName(storage_test::kGuidC), VolumeName(storage_test::kGuidD),
                                              VolumeName(storage_test::kGuidEsp), VolumeName(storage_test::kGuidE),
                                              VolumeName(storage_test::kGuidF), VolumeName(storage_test::kGuidG)}));
  // A volume name is 49 characters: 10 for the prefix, 38 for the GUID with its braces and 1 for
  // the backslash. With the terminating NUL it needs 50, so 49 is one short.
  EXPECT_EQ(FindFirstVolumeW(name, 49, &find), kErrorFilenameExceedsRange);

  std::uint32_t needed = 0;
  wchar_t paths[64];
  EXPECT_EQ(GetVolumePathNamesForVolumeNameW(VolumeName(storage_test::kGuidD), paths, 8, &needed), kErrorMoreData);
  // The needed size counts every NUL: 3 + 1 for the drive letter, 12 + 1 for the mounted folder
  // and 1 that closes the list. It is given even when the call fails, so that the caller can try
  // again.
  EXPECT_EQ(needed, 18u);  // "D:\" NUL "C:\Mnt\Data\" NUL NUL
  ASSERT_EQ(GetVolumePathNamesForVolumeNameW(VolumeName(storage_test::kGuidD), paths, 64, &needed), kErrorSuccess);
  // The expected text has NULs inside, so both strings are built with an explicit length of 18;
  // without it they would end after the first path.
  EXPECT_EQ(std::wstring(paths, 18), std::wstring(L"D:\\\0C:\\Mnt\\Data\\\0\0", 18));
  EXPECT_EQ(GetVolumePathNamesForVolumeNameW(VolumeDevice(storage_test::kGuidD), paths, 64, &needed), kErrorInvalidName);
  EXPECT_EQ(GetVolumePathNamesForVolumeNameW(VolumeName(storage_test::kGuidHidden), paths, 64, &needed),
            kErrorFileNotFound);

  std::wstring volume;
  ASSERT_EQ(GetVolumeNameForVolumeMountPointW(L"c:\\MNT\\data\\", &volume), kErrorSuccess);
  EXPECT_EQ(volume, VolumeName(storage_test::kGuidD));
  // An ordinary folder, an unknown drive and a root without its backslash each fail with a
  // different code, though none of them is a mount point.
  EXPECT_EQ(GetVolumeNameForVolumeMountPointW(L"C:\\Windows\\", &volume), kErrorNotAReparsePoint);
  EXPECT_EQ(GetVolumeNameForVolumeMountPointW(L"Q:\\", &volume), kErrorFileNotFound);
  EXPECT_EQ(GetVolumeNameForVolumeMountPointW(L"C:", &volume), kErrorInvalidName);

  struct PathCase {
    const wchar_t* file;
    std::wstring root;
  } cases[] = {
      {L"C:\\Mnt\\Data\\no\\such\\file.txt", L"C:\\Mnt\\Data\\"},
      {L"c:\\mnt\\database", L"C:\\"},
      {L"e:\\x", L"E:\\"},
      {L"Q:\\x", L"Q:\\"},
      {L"\\\\server\\share\\x\\y", L"\\\\server\\share\\"},
  };
  for (const PathCase& c : cases) {
    std::wstring root;
    ASSERT_EQ(GetVolumePathNameW(c.file, &root), kErrorSuccess) << WideToUtf8(c.file);
    EXPECT_EQ(root, c.root);
  }
  std::wstring root;
  ASSERT_EQ(GetVolumePathNameW(VolumeName(storage_test::kGuidE) + L"a\\b", &root), kErrorSuccess);
  EXPECT_EQ(root, VolumeName(storage_test::kGuidE));
}

TEST_F(StorageTest, DosDeviceNames) {
  picojson::object storage = machine_.Storage();
  Set(storage, {"dos_names", "CdRom0"}, value("\\Device\\CdRom0"));
  machine_.WriteProfile(storage);
  wchar_t buffer[2048];
  WinError error = 0;
  struct Case {
    const wchar_t* name;
    const wchar_t* device;
  } cases[] = {
      {L"C:", L"\\Device\\HarddiskVolume1"},
      {L"e:", L"\\Device\\HarddiskVolume5"},
      {L"Volume{D0000000-0000-4000-8000-000000000002}", L"\\Device\\HarddiskVolume2"},
      {L"PhysicalDrive2", L"\\Device\\Harddisk2\\DR0"},
      {L"HarddiskVolume3", L"\\Device\\HarddiskVolume3"},
      {L"CdRom0", L"\\Device\\CdRom0"},
  };
  for (const Case& c : cases) {
    // The result is a list of strings even for one name, so the count covers the text, its NUL and
    // the NUL that ends the list. The device of C: has 23 characters, so the call returns 25.
    const std::uint32_t n = QueryDosDeviceW(c.name, buffer, 2048, &error);
    EXPECT_EQ(std::wstring(buffer), c.device) << WideToUtf8(c.name);
    EXPECT_EQ(n, std::wcslen(c.device) + 2);
  }
  EXPECT_EQ(QueryDosDeviceW(L"Volume{a0000000-0000-4000-8000-000000000003}", buffer, 2048, &error), 0u);
  EXPECT_EQ(error, kErrorFileNotFound);  // not enumerated: no Volume{} name
  std::uint32_t size = 16;
  std::uint32_t n = 0;
  // A null name asks for all names, and a short buffer gives no size to aim for, so the size
  // doubles from 16. The buffer holds 2048 characters, and the loop ends after a try at that size,
  // leaving n at 0 for the assertion below.
  while ((n = QueryDosDeviceW(nullptr, buffer, size, &error)) == 0 && error == kErrorInsufficientBuffer && size < 2048)
    size *= 2;
  ASSERT_GT(n, 0u);
  std::vector<std::wstring> names;
  // Each step skips one name and its NUL. The list ends at an empty string, so the walk stops when
  // it meets a NUL where a name would start.
  for (const wchar_t* p = buffer; *p; p += std::wcslen(p) + 1) names.emplace_back(p);
  // The sum is 22. Six Volume{} names stand against seven HarddiskVolume names because the volume
  // that is not enumerated has only the latter.
  EXPECT_EQ(names.size(), 5u + 6 + 3 + 7 + 1);  // letters, Volume{}, PhysicalDriveN, HarddiskVolumeN, extra
  EXPECT_EQ(names.front(), L"C:");
  EXPECT_NE(std::find(names.begin(), names.end(), L"PhysicalDrive1"), names.end());
  EXPECT_EQ(names.back(), L"CdRom0");
}

// Each switch fails its own call with its code and leaves the others alone.
TEST_F(StorageTest, FaultSwitchesFailOnlyTheirCall) {
  enum Call { findFirst, information, mountPaths, freeSpace, extents, openVolume, ntfsData, openDisk, geometry, layout,
              writable, attributes, volumeRead, diskRead, kCalls };
  // Performs one call from the beginning and returns its error. Handles are opened anew each time
  // and none is kept between cases, so every call runs against the profile written last.
  auto run = [&](Call call) -> WinError {
    switch (call) {
      case findFirst: {
        wchar_t name[261];
        VolumeFind find;
        return FindFirstVolumeW(name, 260, &find);
      }
      case information: {
        VolumeInformation info;
        return GetVolumeInformationW(L"C:\\", &info);
      }
      case mountPaths: {
        wchar_t paths[64];
        std::uint32_t needed = 0;
        return GetVolumePathNamesForVolumeNameW(VolumeName(storage_test::kGuidC), paths, 64, &needed);
      }
      case freeSpace: return GetDiskFreeSpaceExW(L"C:\\", nullptr, nullptr, nullptr);
      case openVolume: {
        StorageHandle h;
        return CreateFileW(L"\\\\.\\C:", kGenericRead, 3, kOpenExisting, 0, &h);
      }
      case openDisk: {
        StorageHandle h;
        return CreateFileW(L"\\\\.\\PhysicalDrive0", kGenericRead, 3, kOpenExisting, 0, &h);
      }
      case extents: case ntfsData: case volumeRead: {
        StorageHandle h;
        // 0xFFFF stands for a failed open. No switch uses that code and it is not accepted as
        // success, so a failed open cannot pass for the answer of the call under test.
        if (WinError e = CreateFileW(L"\\\\.\\C:", kGenericRead, 3, kOpenExisting, 0, &h); e != 0) return 0xFFFF;
        char out[512];
        std::uint32_t done = 0;
        // The unnamed buffer lives until the end of this full expression, so it is still there
        // while the read runs.
        if (call == volumeRead) return ReadFileAt(h, 4096, AlignedBuffer(512).data(), 512, &done);
        return DeviceIoControl(h, call == extents ? kIoctlVolumeGetVolumeDiskExtents : kFsctlGetNtfsVolumeData, nullptr,
                               0, out, 512, &done);
      }
      default: {
        StorageHandle h;
        if (WinError e = CreateFileW(L"\\\\.\\PhysicalDrive0", kGenericRead, 3, kOpenExisting, 0, &h); e != 0) return 0xFFFF;
        char out[18624];
        std::uint32_t done = 0;
        if (call == diskRead) return ReadFileAt(h, 1024, AlignedBuffer(512).data(), 512, &done);
        const std::uint32_t code = call == geometry ? kIoctlDiskGetDriveGeometryEx
                                   : call == layout ? kIoctlDiskGetDriveLayoutEx
                                   : call == writable ? kIoctlDiskIsWritable : kIoctlDiskGetDiskAttributes;
        return DeviceIoControl(h, code, nullptr, 0, out, sizeof out, &done);
      }
    }
  };
  struct Case {
    Call call;
    std::initializer_list<std::string> member;
    value setting;
    WinError code;
  } cases[] = {
      {findFirst, {"faults", "find_first_volume"}, value(21.0), 21},
      {information, {"volumes", "0", "faults", "information"}, value(21.0), 21},
      {mountPaths, {"volumes", "0", "faults", "mount_paths"}, value(1.0), 1},
      {freeSpace, {"volumes", "0", "faults", "free_space"}, value(21.0), 21},
      {extents, {"volumes", "0", "faults", "extents"}, value(1.0), 1},
      {openVolume, {"volumes", "0", "faults", "open"}, value(5.0), 5},
      {ntfsData, {"volumes", "0", "faults", "ntfs_data"}, value(1.0), 1},
      {openDisk, {"disks", "0", "faults", "open"}, value(5.0), 5},
      {geometry, {"disks", "0", "faults", "geometry"}, value(1.0), 1},
      {layout, {"disks", "0", "faults", "layout"}, value(21.0), 21},
      {writable, {"disks", "0", "faults", "writable"}, value(19.0), 19},
      {attributes, {"disks", "0", "faults", "attributes"}, value(1.0), 1},
  };
  // With each switch set alone, all calls are made: the switch's own call must return its code and
  // each other call must still work. The profile is built from the original for every case, so
  // switches do not add up.
  for (const Case& c : cases) {
    picojson::object storage = machine_.Storage();
    Set(storage, c.member, c.setting);
    machine_.WriteProfile(storage);
    for (int other = 0; other < kCalls; ++other) {
      // The calls on a handle need the open that an open switch fails.
      const bool needsVolume = other == extents || other == ntfsData || other == volumeRead;
      const bool needsDisk = other == geometry || other == layout || other == writable || other == attributes ||
                             other == diskRead;
      if ((c.call == openVolume && needsVolume) || (c.call == openDisk && needsDisk)) continue;
      const WinError got = run(static_cast<Call>(other));
      if (other == c.call) {
        EXPECT_EQ(got, c.code) << "switch " << c.call;
      } else {
        EXPECT_TRUE(got == kErrorSuccess || got == kErrorMoreData) << "switch " << c.call << " broke call " << other << ": " << got;
      }
    }
  }
  // Bad ranges fail the reads that touch them, on the volume and on the disk separately.
  picojson::object storage = machine_.Storage();
  // The bad range is the one byte at 4196. A 512-byte read at 4096 covers 4096 to 4607 and fails
  // whole, while the read at 4608 begins after it and succeeds. The object is copied into the
  // profile, so changing its offset to 1024 afterwards affects only the disk's range.
  picojson::object bad;
  bad["offset"] = value(4096.0 + 100);
  bad["length"] = value(1.0);
  bad["error"] = value(23.0);
  Set(storage, {"volumes", "0", "faults", "bad_ranges"}, value(picojson::array{value(bad)}));
  bad["offset"] = value(1024.0);
  Set(storage, {"disks", "0", "faults", "bad_ranges"}, value(picojson::array{value(bad)}));
  machine_.WriteProfile(storage);
  // Code 23 from the profile comes back as kErrorCrc. The volume's range is counted from the start
  // of the volume and the disk's from the start of the disk, so each read meets only its own.
  EXPECT_EQ(run(volumeRead), kErrorCrc);
  EXPECT_EQ(run(diskRead), kErrorCrc);
  StorageHandle c = Open(L"\\\\.\\C:");
  AlignedBuffer out(512);
  std::uint32_t done = 0;
  EXPECT_EQ(ReadFileAt(c, 4608, out.data(), 512, &done), kErrorSuccess);
}

TEST_F(StorageTest, GeometryAndMountPathSwitches) {
  picojson::object storage = machine_.Storage();
  Set(storage, {"disks", "0", "faults", "geometry_bytes"}, value(32.0));
  Set(storage, {"disks", "1", "faults", "bytes_per_sector"}, value(256.0));
  Set(storage, {"disks", "2", "offline"}, value(true));
  Set(storage, {"disks", "2", "writable"}, value(19.0));
  Set(storage, {"volumes", "0", "faults", "mount_paths"}, value("234 once"));
  Set(storage, {"volumes", "1", "faults", "mount_paths"}, value("empty list"));
  machine_.WriteProfile(storage);
  WinError error = 0;
  StorageHandle disk0 = Open(L"\\\\.\\PhysicalDrive0");
  // The caller offers 40 bytes, but the switch cuts the answer to 32 and the call still succeeds.
  // A caller has to look at the returned count before it reads later fields.
  EXPECT_EQ(Control(disk0, kIoctlDiskGetDriveGeometryEx, 40, &error).size(), 32u);
  EXPECT_EQ(error, kErrorSuccess);
  StorageHandle disk1 = Open(L"\\\\.\\PhysicalDrive1");
  std::string g = Control(disk1, kIoctlDiskGetDriveGeometryEx, 40, &error);
  // The switch changes only the reported sector size; the disk goes on reading by its real one.
  EXPECT_EQ(GetLe<std::uint32_t>(g.data(), 20), 256u);
  AlignedBuffer sector(512);
  std::uint32_t done = 0;
  EXPECT_EQ(ReadFileAt(disk1, 512, sector.data(), 512, &done), kErrorSuccess);  // reads keep 512
  StorageHandle disk2 = Open(L"\\\\.\\PhysicalDrive2");
  std::string a = Control(disk2, kIoctlDiskGetDiskAttributes, 16, &error);
  EXPECT_EQ(GetLe<std::uint64_t>(a.data(), 8), kDiskAttributeOffline);
  EXPECT_EQ(DeviceIoControl(disk2, kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, nullptr), kErrorWriteProtect);

  wchar_t paths[64];
  std::uint32_t needed = 0;
  // The buffer of 64 is large enough, yet the first call fails as the switch asks, and the next
  // one succeeds. The size it gives is the true one: three characters, their NUL and the closing
  // NUL make 5. A caller that tries again gets its answer.
  EXPECT_EQ(GetVolumePathNamesForVolumeNameW(VolumeName(storage_test::kGuidC), paths, 64, &needed), kErrorMoreData);
  EXPECT_EQ(needed, 5u);
  ASSERT_EQ(GetVolumePathNamesForVolumeNameW(VolumeName(storage_test::kGuidC), paths, 64, &needed), kErrorSuccess);
  EXPECT_EQ(std::wstring(paths), L"C:\\");
  ASSERT_EQ(GetVolumePathNamesForVolumeNameW(VolumeName(storage_test::kGuidD), paths, 64, &needed), kErrorSuccess);
  // An empty list is a success whose single character is the closing NUL, so callers must accept a
  // volume without any path.
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(paths[0], L'\0');
}

TEST_F(StorageTest, FilesInFilesRootsAndHostFolders) {
  // The path starts on C: but passes through the folder where D: is mounted, so the file must end
  // up in D:'s files root. The check on the host file runs before the handle is closed, so written
  // bytes must already have reached it.
  const std::wstring path = L"c:\\mnt\\DATA\\new.txt";
  StorageHandle h;
  ASSERT_EQ(CreateFileW(path, kGenericRead | kGenericWrite, 0, kCreateNew, 0, &h), kErrorSuccess);
  std::uint32_t done = 0;
  ASSERT_EQ(WriteFile(h, "hello world", 11, &done), kErrorSuccess);
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(testbed::ReadAll(machine_.root() / "drives/d/new.txt"), "hello world");  // D:'s files root
  std::uint64_t size = 0, at = 0;
  ASSERT_EQ(GetFileSizeEx(h, &size), kErrorSuccess);
  EXPECT_EQ(size, 11u);
  // The end is at 11, so -5 gives position 6, the start of the second word. The 16-byte read then
  // returns the 5 bytes left.
  ASSERT_EQ(SetFilePointerEx(h, -5, kFileEnd, &at), kErrorSuccess);
  EXPECT_EQ(at, 6u);
  char buffer[16] = {};
  ASSERT_EQ(ReadFile(h, buffer, 16, &done), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, done), "world");
  // Reading a file at its end succeeds with 0 bytes. A disk at its end answers kErrorHandleEof
  // instead, so code that reads both must handle both.
  ASSERT_EQ(ReadFile(h, buffer, 16, &done), kErrorSuccess);
  EXPECT_EQ(done, 0u);
  // The file is cut at the file pointer, so the seek to 5 decides what remains. The new position
  // is not wanted here, and its pointer may be null.
  ASSERT_EQ(SetFilePointerEx(h, 5, kFileBegin, nullptr), kErrorSuccess);
  ASSERT_EQ(SetEndOfFile(h), kErrorSuccess);
  ASSERT_EQ(CloseHandle(h), kErrorSuccess);
  EXPECT_EQ(testbed::ReadAll(machine_.root() / "drives/d/new.txt"), "hello");

  StorageHandle again;
  EXPECT_EQ(CreateFileW(L"D:\\NEW.TXT", kGenericRead, 0, kCreateNew, 0, &again), kErrorFileExists);
  // The name differs from new.txt only in case and still finds it. existed() tells an opened file
  // from a created one when the mode allows both; kCreateAlways also reports the old file but
  // empties it.
  ASSERT_EQ(CreateFileW(L"D:\\NEW.TXT", kGenericRead | kGenericWrite, 0, kOpenAlways, 0, &again), kErrorSuccess);
  EXPECT_TRUE(again.existed());
  EXPECT_EQ(CreateFileW(L"D:\\NEW.TXT", kGenericWrite, 0, kCreateAlways, 0, &again), kErrorSuccess);
  EXPECT_TRUE(again.existed());
  // The handle was opened for writing only, so reading is refused whatever the file holds.
  EXPECT_EQ(ReadFile(again, buffer, 1, &done), kErrorAccessDenied);
  ASSERT_EQ(GetFileSizeEx(again, &size), kErrorSuccess);
  EXPECT_EQ(size, 0u);
  // A host path in the agent's folder.
  const std::filesystem::path host = machine_.root() / "agent" / "x.log";
  std::filesystem::create_directories(host.parent_path());
  StorageHandle log;
  ASSERT_EQ(CreateFileW(W(host.string()), kGenericWrite, 0, kOpenAlways, 0, &log), kErrorSuccess);
  EXPECT_FALSE(log.existed());
  ASSERT_EQ(WriteFile(log, "x", 1, &done), kErrorSuccess);
  EXPECT_EQ(testbed::ReadAll(host), "x");
}

// Files go through the file seam, so its faults reach them; devices read their images through it too.
TEST_F(StorageTest, FileSeamFaultsReachFilesAndDevices) {
  FaultyFileSystem faulty;
  // The scope puts the faulty file system in place while it lives. It is declared after faulty and
  // so is destroyed first, and the file system is never left in use after its object is gone.
  ScopedFileSystem scope(faulty);
  StorageHandle h;
  // Each fault is used up by one matching call on a file of that name. The first open therefore
  // fails and the same open right after it succeeds, which also shows that a failure leaves
  // nothing behind.
  faulty.Fail(FileCall::open, 1, EACCES, "win.ini");
  EXPECT_EQ(CreateFileW(L"C:\\Windows\\win.ini", kGenericRead, 0, kOpenExisting, 0, &h), kErrorAccessDenied);
  ASSERT_EQ(CreateFileW(L"C:\\Windows\\win.ini", kGenericRead, 0, kOpenExisting, 0, &h), kErrorSuccess);
  faulty.Fail(FileCall::readAt, 1, EIO, "win.ini");
  char buffer[64];
  std::uint32_t done = 0;
  EXPECT_EQ(ReadFile(h, buffer, 64, &done), Win32ErrorFromErrno(EIO));
  // A read that breaks after part of the bytes is a failure, never a short success.
  faulty.FailAfterPartialRead(1, 5, EIO, "win.ini");
  EXPECT_EQ(ReadFileAt(h, 0, buffer, 64, &done), Win32ErrorFromErrno(EIO));
  // The count still tells how many bytes arrived before the failure, so a caller must go by the
  // error and not by a count above zero.
  EXPECT_EQ(done, 5u);
  faulty.Fail(FileCall::readAt, 1, EIO, "disk0.img");
  StorageHandle disk = Open(L"\\\\.\\PhysicalDrive0");
  AlignedBuffer sector(512);
  EXPECT_EQ(ReadFileAt(disk, 0, sector.data(), 512, &done), Win32ErrorFromErrno(EIO));
  EXPECT_EQ(ReadFileAt(disk, 0, sector.data(), 512, &done), kErrorSuccess);
  faulty.FailAfterPartialRead(1, 100, EIO, "disk0.img");
  EXPECT_EQ(ReadFileAt(disk, 0, sector.data(), 512, &done), Win32ErrorFromErrno(EIO));
}

TEST_F(StorageTest, ShadowCopiesAreReadOnlyCopiesSeenByEveryProcess) {
  storage::ShadowCopy copy;
  // Numbering starts at 1 under a new machine root and goes on across volumes, so the copy of C:
  // below gets 2. The volume can be given by its GUID name or by its device name.
  ASSERT_EQ(storage::CreateShadowCopy(VolumeName(storage_test::kGuidE), &copy), kErrorSuccess);
  EXPECT_EQ(copy.number, 1u);
  EXPECT_EQ(copy.volumeGuid, W(storage_test::kGuidE));
  ASSERT_EQ(storage::CreateShadowCopy(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1", &copy), kErrorSuccess);
  EXPECT_EQ(copy.number, 2u);
  // Change the volume after the copy: the copy keeps the old bytes.
  const std::string before = FileRange(machine_.Image("vol1.img"), 0, 4096);
  // Overwrites the block at 100 x 4096 = 409600 with random bytes. conv=notrunc keeps the rest of
  // the image, which dd would otherwise cut off after that block.
  Shell("dd if=/dev/urandom of='" + machine_.Image("vol1.img").string() + "' bs=4096 seek=100 count=1 conv=notrunc status=none");
  StorageHandle shadow = Open(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2");
  EXPECT_EQ(shadow.kind(), StorageHandle::Kind::shadowCopy);
  AlignedBuffer bytes(4096);
  std::uint32_t done = 0;
  ASSERT_EQ(ReadFileAt(shadow, 0, bytes.data(), 4096, &done), kErrorSuccess);
  EXPECT_EQ(Text(bytes), before);
  // This is the block that was overwritten, so the copy must now differ from the image here. Block
  // 0 was not touched, so there the copy equals the bytes read before the change.
  ASSERT_EQ(ReadFileAt(shadow, 100 * 4096, bytes.data(), 4096, &done), kErrorSuccess);
  EXPECT_NE(Text(bytes), FileRange(machine_.Image("vol1.img"), 100 * 4096, 4096));
  // A copy refuses writes through both routes, the control and WriteFile, yet it still answers
  // volume queries such as the NTFS data.
  EXPECT_EQ(DeviceIoControl(shadow, kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, nullptr), kErrorWriteProtect);
  WinError error = 0;
  EXPECT_EQ(Control(shadow, kFsctlGetNtfsVolumeData, 96, &error).size(), 96u);
  EXPECT_EQ(WriteFile(shadow, bytes.data(), 4096, &done), kErrorWriteProtect);
  // Another process sees the copies: the state lies under the machine root.
  const std::string listing = Shell("ls '" + (machine_.root() / "shadow_copies").string() + "'");
  EXPECT_NE(listing.find("HarddiskVolumeShadowCopy1.img"), std::string::npos);
  // Copy 2 must be in the list on disk, not only in this process's memory, for another process to
  // find it.
  EXPECT_NE(testbed::ReadAll(machine_.root() / "shadow_copies/copies.json").find("\"number\": 2"), std::string::npos);
  // Deleting takes the device name away as well, and a second delete of the same number finds
  // nothing.
  ASSERT_EQ(storage::DeleteShadowCopy(1), kErrorSuccess);
  EXPECT_EQ(storage::DeleteShadowCopy(1), kErrorFileNotFound);
  StorageHandle gone;
  EXPECT_EQ(CreateFileW(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", kGenericRead, 3, kOpenExisting, 0, &gone),
            kErrorFileNotFound);
  ASSERT_EQ(storage::CreateShadowCopy(VolumeName(storage_test::kGuidE), &copy), kErrorSuccess);
  EXPECT_EQ(copy.number, 3u);  // numbers are not reused
}

}  // namespace
}  // namespace winsim

namespace winsim {
namespace {

TEST_F(StorageTest, DumpPrintsWhatTheLayerAnswers) {
  // The dump tool runs as a process of its own and gets only the root, so what it prints has to
  // come from the profile and images there and not from any state in this test.
  const std::string out = Shell(std::string(WINSIM_DUMP) + " --root '" + machine_.root().string() + "'");
  for (const char* line : {"\\\\.\\PhysicalDrive1\n", "  layout: GPT, disk id {0b1d15c0-5e1f-4a11-9000-0000000000d1}",
                           "  layout: MBR, signature 0x1234abcd, 12 entries",
                           "name \"EFI system partition\"", "  mounts: D:\\ C:\\Mnt\\Data\\\n",
                           "  extent: disk 1 offset 83886080 length 8388608\n", "  information: NTFS label \"Big\"",
                           "  name: (not enumerated)", "  ntfs: serial ", "  information: FAT32 label \"SYSTEM\""}) {
    // Each text may stand anywhere in the output; their order is not checked. The extent line is
    // F:'s second half: 83886080 is 80 MiB and 8388608 is 8 MiB. On failure the whole output is
    // printed, since the missing text alone says little.
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  machine_.WriteProfile([&] {
    picojson::object storage = machine_.Storage();
    Set(storage, {"volumes", "0", "partition", "number"}, value(9.0));
    return storage;
  }());
  // Shell would throw on the exit code 1 expected here, so the command is run directly. It then
  // has to add 2>&1 itself, so that the message is in bad.out even when the tool writes it to the
  // error stream.
  testbed::CommandResult bad = testbed::RunCommand(std::string(WINSIM_DUMP) + " --root '" + machine_.root().string() + "' 2>&1");
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.out.find("disk 0 has no partition 9"), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace winsim
