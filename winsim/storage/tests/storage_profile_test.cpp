// The storage section's shape checks, the mount rows of the path mapper, and the short forms a
// profile without a storage section keeps.
#include "winsim/storage/storage_profile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/volume_queries.h"

namespace winsim::storage {
namespace {

// A disk entry with only its two required members, so a test that uses it also shows what the
// optional disk members default to.
constexpr const char* kDisk = R"({"number": 0, "image": "d.img"})";
// The JSON quotes are part of this string, so it can be pasted straight in as a value. The tail is
// in capitals on purpose for the test that expects the parsed GUID in lower case.
constexpr const char* kGuid = R"("{01234567-89ab-cdef-0123-456789ABCDEF}")";

// Both arguments are pasted unquoted between the array brackets. Several entries are passed as one
// text joined with commas, and an empty text gives an empty array.
std::string Profile(const std::string& disks, const std::string& volumes) {
  return R"({"storage": {"disks": [)" + disks + R"(], "volumes": [)" + volumes + "]}}";
}

// The GUID and device number are fixed, so two calls in one profile clash. A test that needs a
// second valid volume has to spell that one out. The comma is added only when there are members,
// which keeps the JSON well formed for an empty text.
std::string Volume(const std::string& members) {
  return R"({"guid": )" + std::string(kGuid) + R"(, "device_number": 1, "image": "v.img")" +
         (members.empty() ? "" : ", " + members) + "}";
}

// A machine with C: and the shadow-copy switches `faults`.
std::string WithShadowCopyFaults(const std::string& faults) {
  // The switches are pasted in as raw JSON, so a caller can pass members of the wrong type and
  // still reach the section's own checks rather than a JSON syntax error.
  return R"({"storage": {"disks": [)" + std::string(kDisk) + R"(], "volumes": [)" +
         Volume(R"("partition": {"disk": 0, "number": 1}, "mounts": ["C:\\"])") + R"(], "shadow_copy_faults": )" +
         faults + "}}";
}

TEST(StorageSectionTest, ShadowCopySwitchesGoToTheirSourceVolume) {
  testbed::TempMachineRoot root;
  // Three spellings of one volume: a bare drive, a lower-case drive root and the GUID. The four
  // backslashes become two in the JSON text and one after parsing. Adding 1 to kGuid skips its
  // opening quote.
  for (const char* key : {"C:", "c:\\\\", kGuid + 1}) {
    std::string k = key;
    // Only the GUID still ends in a quote. Left in, it would close the JSON key too early, because
    // the key gets its own quotes below.
    if (k.back() == '"') k.pop_back();
    StorageSectionRead read = ParseStorageSection(WithShadowCopyFaults(
        R"({")" + k + R"(": {"open": 21, "volume_bitmap": 1117, "volume_bitmap_bytes": 100, "keep_released": true,
           "volume_bitmap_hold": "/tmp/hold", "bad_ranges": [{"offset": 4096, "length": 512, "error": 23}]}})"));
    // The lines below look inside the section, so a failed parse must end the test here and show
    // the parser's message.
    ASSERT_TRUE(read.section) << read.error;
    const ShadowCopyFaults& f = read.section->volumes.at(0).shadowCopyFaults;
    EXPECT_EQ(f.open, 21u) << k;
    EXPECT_EQ(f.volumeBitmap, 1117u);
    EXPECT_EQ(f.volumeBitmapBytes, 100u);
    EXPECT_EQ(f.volumeBitmapHold, std::filesystem::path("/tmp/hold"));
    EXPECT_TRUE(f.keepReleased);
    // The size is asserted, not just expected, because the next line indexes the first element.
    ASSERT_EQ(f.badRanges.size(), 1u);
    EXPECT_EQ(f.badRanges[0].error, 23u);
    EXPECT_FALSE(read.section->volumes.at(0).faults.open) << "the volume's own switches stay apart";
  }
}

TEST(StorageSectionTest, ReadsMembersWithTheirDefaults) {
  testbed::TempMachineRoot root;
  StorageSectionRead read = ParseStorageSection(
      Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 2}, "mounts": ["c:/", "C:\\Mnt\\x\\"])")));
  ASSERT_TRUE(read.section) << read.error;
  const DiskEntry& disk = read.section->disks.at(0);
  // A relative image name is resolved against the machine root, which is why the root is created
  // before the parse.
  EXPECT_EQ(disk.image, root.path() / "d.img");
  EXPECT_EQ(disk.sectorSize, 512u);
  EXPECT_EQ(disk.mediaType, 12u);
  EXPECT_EQ(disk.writable, 0u);
  const VolumeEntry& v = read.section->volumes.at(0);
  EXPECT_EQ(v.guid, L"{01234567-89ab-cdef-0123-456789abcdef}");
  // The volume name ends in a backslash and is built from the lower-cased GUID, while the device
  // path below takes its number from device_number.
  EXPECT_EQ(v.VolumeName(), L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\");
  EXPECT_EQ(v.DevicePath(), L"\\Device\\HarddiskVolume1");
  EXPECT_EQ(v.mounts, (std::vector<std::wstring>{L"C:\\", L"C:\\Mnt\\x\\"}));
  EXPECT_EQ(v.filesRoot, root.path() / "drives/c");  // the mapper's folder of its first drive letter
  EXPECT_TRUE(v.enumerated);
  EXPECT_EQ(v.driveType, 3u);
  // The GUID lookup ignores case and returns a pointer to the section's own element, so the
  // addresses are compared. That pointer is good only while the section lives.
  EXPECT_EQ(read.section->FindVolumeByGuid(L"{01234567-89AB-cdef-0123-456789abcdef}"), &v);
  // A profile with no storage section is not an error: the section is empty and so is the message.
  // Callers must look at the error text to tell this from a malformed section.
  EXPECT_FALSE(ParseStorageSection(R"({"os": {}})").section);
  EXPECT_TRUE(ParseStorageSection(R"({"os": {}})").error.empty());
}

// Each profile breaks a rule and must give no section plus a message naming the culprit. Some
// limits are easy to miss: an empty "extents" beside "partition" still counts as giving both, a
// mount "C:" without its slash is refused, and hex text fails separately for a bad digit ("4g")
// and for an odd length ("abc"). The "{0123}" volume also lacks a partition, yet the GUID
// complaint is the one expected.
TEST(StorageSectionTest, MalformedSectionsNameTheMember) {
  testbed::TempMachineRoot root;
  struct Case {
    std::string profile;
    // A part of the expected message, matched anywhere in it. In the "E::" case the first colon
    // belongs to the key and the second is the message's separator.
    std::string says;
  } cases[] = {
      {Profile(R"({"number": 0})", ""), "storage.disks[0].image is missing"},
      {Profile(R"({"number": 0, "image": "d.img", "sector_size": 1024})", ""), "sector_size must be 512 or 4096"},
      {Profile(std::string(kDisk) + "," + kDisk, ""), "disk number 0 is given twice"},
      {Profile(kDisk, Volume("")), "needs either \"partition\" or \"extents\""},
      {Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 1}, "extents": [])")), "needs either"},
      {Profile(kDisk, Volume(R"("partition": {"disk": 3, "number": 1})")), "lies on disk 3, which is not listed"},
      {Profile(kDisk, Volume(R"("extents": [{"disk": 0, "offset": 0, "length": 0}])")), "length must not be 0"},
      {Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 1}, "mounts": ["C:"])")), "mounts[0] must be a drive"},
      {Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 1}, "faults": {"open": "x"})")),
       "faults.open must be a number"},
      {Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 1}, "faults": {"bad_ranges": [{"offset": 0}]})")),
       "bad_ranges[0].length is missing"},
      {Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 1}, "faults": {"ntfs_read_patches": [{"offset": 8,)"
                             R"( "hex": "4g"}]})")),
       "ntfs_read_patches[0].hex must be hexadecimal digits"},
      {Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 1}, "faults": {"ntfs_read_patches": [{"offset": 8,)"
                             R"( "hex": "abc"}]})")),
       "ntfs_read_patches[0].hex needs whole bytes"},
      {Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 1}, "faults": {"ntfs_hidden_records": 5})")),
       "ntfs_hidden_records must be an array"},
      {R"({"storage": {"volumes": [{"guid": "{0123}", "device_number": 1, "image": "v"}]}})", "must be a GUID"},
      {Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 1})") + "," +
                          Volume(R"("partition": {"disk": 0, "number": 2})")),
       "is given twice"},
      {R"({"storage": [1]})", "storage must be an object"},
      {WithShadowCopyFaults(R"({"E:": {"open": 5}})"), "storage.shadow_copy_faults.E:: no volume of the machine is E:"},
      {WithShadowCopyFaults(R"({"{01234567-89ab-cdef-0123-000000000000}": {}})"), "no volume of the machine is"},
      {WithShadowCopyFaults(R"({"C:": {"open": 5}, "c:\\": {}})"), "that volume is keyed twice"},
      {WithShadowCopyFaults(R"({"C:": {"keep_released": 1}})"), "keep_released must be true or false"},
      {WithShadowCopyFaults(R"({"C:": {"denied_files": "\\x"}})"), "denied_files must be an array"},
      {WithShadowCopyFaults(R"({"C:": {"volume_bitmap_bytes": 0}})"), "volume_bitmap_bytes must be at least 1"},
      {WithShadowCopyFaults(R"({"C:": {"volume_bitmap_hold": ""}})"), "volume_bitmap_hold must be a file path"},
      {WithShadowCopyFaults(R"({"C:": {"denied_files": [1]}})"), "denied_files[0] must be a text"},
      {WithShadowCopyFaults(R"({"C:": {"bad_ranges": [{"offset": 0, "length": 512, "error": 0}]}})"),
       "needs a length and a non-zero error"},
  };
  for (const Case& c : cases) {
    StorageSectionRead read = ParseStorageSection(c.profile);
    EXPECT_FALSE(read.section) << c.profile;
    // The search covers only the fragment, so wording around it can change freely, but the
    // fragments in the table must follow any change to the parser's texts.
    EXPECT_NE(read.error.find(c.says), std::string::npos) << c.profile << " gave: " << read.error;
  }
}

TEST(StorageSectionTest, LongestMountByWholeComponentsIgnoringCase) {
  testbed::TempMachineRoot root;
  StorageSectionRead read = ParseStorageSection(
      Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 1}, "mounts": ["D:\\"])") + "," +
                         R"({"guid": "{11111111-2222-3333-4444-555555555555}", "device_number": 2, "image": "w",)"
                         R"( "partition": {"disk": 0, "number": 2}, "mounts": ["D:\\Data\\"]})"));
  ASSERT_TRUE(read.section) << read.error;
  // These refer to elements inside the parsed section, and the table keeps their addresses, so the
  // section must stay unchanged while the cases run.
  const VolumeEntry& d = read.section->volumes[0];
  const VolumeEntry& data = read.section->volumes[1];
  struct Case {
    const wchar_t* path;
    const VolumeEntry* volume;
    // How many characters of the path the mount covers, including the separator after it if there
    // is one. "D:\data\" is 8, while "d:/DATA" ends without a separator and gives 7.
    // "D:\Database\x" shares letters with the Data mount but not a whole component, so it falls
    // back to "D:\" with 3.
    std::size_t consumed;
  } cases[] = {
      {L"D:\\data\\x.txt", &data, 8}, {L"d:/DATA", &data, 7},  {L"D:\\Database\\x", &d, 3},
      {L"D:\\", &d, 3},               {L"D:", &d, 2},          {L"E:\\x", nullptr, 0},
  };
  for (const Case& c : cases) {
    std::size_t consumed = 0;
    EXPECT_EQ(FindLongestMount(*read.section, c.path, &consumed), c.volume) << c.path;
    // With no matching mount the count carries no meaning here, so it is left unchecked.
    if (c.volume) {
      EXPECT_EQ(consumed, c.consumed) << c.path;
    }
  }
}

// "X:\" and folder mounts of the storage section go to the volume's files root, matched without regard
// to case; other drive letters keep the mapper's folders.
TEST(StorageSectionTest, PathMapperTakesTheMountsAndVolumeNames) {
  testbed::TempMachineRoot root;
  const std::filesystem::path r = root.path();
  // ResolveWindowsPath is given only a path, so the profile has to be installed before the cases
  // run. The third volume has no mounts and no files_root, which makes its folder "volumes/" plus
  // the GUID without braces.
  ASSERT_EQ(profile::Replace(Profile(kDisk, Volume(R"("partition": {"disk": 0, "number": 1}, "mounts": ["C:\\"])") +
                                                R"(, {"guid": "{11111111-2222-3333-4444-555555555555}",)"
                                                R"( "device_number": 7, "image": "w", "files_root": "data-files",)"
                                                R"( "partition": {"disk": 0, "number": 2}, "mounts": ["C:\\Mnt\\Data\\"]},)"
                                                R"( {"guid": "{22222222-2222-3333-4444-555555555555}",)"
                                                R"( "device_number": 8, "image": "h", "enumerated": false,)"
                                                R"( "partition": {"disk": 0, "number": 3}})")),
            kErrorSuccess);
  // This puts a real file on disk with known spelling. Components that exist are returned as
  // spelled on disk, whatever case was asked for, and the rest keep the caller's spelling:
  // "c:\windows\new\File.txt" becomes "Windows/new/File.txt".
  testbed::WriteAll(r / "drives/c/Windows/System32/config/SYSTEM", "x");
  struct Case {
    const char* in;
    // Empty means the path has no place among the files. A volume name without a trailing
    // backslash names the device rather than its root folder. A volume that is not enumerated is
    // refused by its GUID name but still reached through its device path. A path with no drive
    // lands on C: here.
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"C:\\WINDOWS\\system32\\Config\\system", r / "drives/c/Windows/System32/config/SYSTEM"},
      {"c:\\windows\\new\\File.txt", r / "drives/c/Windows/new/File.txt"},
      {"C:\\Mnt\\Data\\report.txt", r / "data-files/report.txt"},
      {"c:\\mnt\\data", r / "data-files"},
      {"C:\\Mnt\\Database", r / "drives/c/Mnt/Database"},
      {"D:\\other", r / "drives/d/other"},
      {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\Windows", r / "drives/c/Windows"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7\\a", r / "data-files/a"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume8\\b", r / "volumes/22222222-2222-3333-4444-555555555555/b"},
      {"\\\\?\\Volume{22222222-2222-3333-4444-555555555555}\\b", std::nullopt},  // not enumerated
      {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}", std::nullopt},     // the device
      {"\\windows\\win.ini", r / "drives/c/Windows/win.ini"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveWindowsPath(c.in), c.want) << c.in;
}

// Without a storage section the profile's "volumes" and "drives" short forms answer.
TEST(StorageSectionTest, ShortFormsWithoutAStorageSection) {
  testbed::TempMachineRoot root;
  // "volumes" maps a volume name to its mount points and "drives" maps a drive to its device path.
  // A null drive is one that must be reported as not found.
  ASSERT_EQ(profile::Replace(R"({"volumes": {"\\\\?\\Volume{1}\\": ["C:\\", "D:\\mnt\\"]},)"
                             R"( "drives": {"C:": "\\Device\\HarddiskVolume4", "Z:": null}})"),
            kErrorSuccess);
  std::uint32_t needed = 0;
  wchar_t buffer[16];
  // Four characters cannot hold the list, so the call fails but still reports the size needed,
  // which a caller can use to retry.
  EXPECT_EQ(GetVolumePathNamesForVolumeNameW(L"\\\\?\\Volume{1}\\", buffer, 4, &needed), kErrorMoreData);
  EXPECT_EQ(needed, 13u);  // "C:\" NUL "D:\mnt\" NUL NUL
  ASSERT_EQ(GetVolumePathNamesForVolumeNameW(L"\\\\?\\Volume{1}\\", buffer, 16, &needed), kErrorSuccess);
  // The list has NULs inside it, so both strings are built with an explicit length. Without one,
  // each would stop after "C:\" and the second mount would go unchecked.
  EXPECT_EQ(std::wstring(buffer, 13), std::wstring(L"C:\\\0D:\\mnt\\\0\0", 13));
  EXPECT_EQ(GetVolumePathNamesForVolumeNameW(L"\\\\?\\Volume{2}\\", buffer, 16, &needed), kErrorFileNotFound);
  std::wstring name;
  // The mount point is found without regard to case: the profile spells it "D:\mnt\".
  EXPECT_EQ(GetVolumeNameForVolumeMountPointW(L"d:\\MNT\\", &name), kErrorSuccess);
  EXPECT_EQ(name, L"\\\\?\\Volume{1}\\");
  EXPECT_EQ(GetVolumeNameForVolumeMountPointW(L"E:\\", &name), kErrorFileNotFound);
  WinError error = 0;
  // Failure is a return of 0 with the reason in the last argument, unlike the calls above, which
  // return the error itself.
  EXPECT_EQ(QueryDosDeviceW(L"c:", buffer, 16, &error), 0u);
  EXPECT_EQ(error, kErrorInsufficientBuffer);
  wchar_t big[64];
  // The count includes the terminators: 23 characters of device path, its own NUL and the NUL that
  // ends the list make 25, which is why 16 was too small.
  ASSERT_EQ(QueryDosDeviceW(L"c:", big, 64, &error), 25u);
  EXPECT_EQ(std::wstring(big), L"\\Device\\HarddiskVolume4");
  EXPECT_EQ(QueryDosDeviceW(L"Z:", big, 64, &error), 0u);
  EXPECT_EQ(error, kErrorFileNotFound);
  VolumeFind find;
  // The short form above does name a volume, but it only answers lookups by name or mount point
  // and adds nothing to the enumeration.
  EXPECT_EQ(FindFirstVolumeW(big, 64, &find), kErrorNoMoreFiles);  // no storage: no volumes
}

}  // namespace
}  // namespace winsim::storage
