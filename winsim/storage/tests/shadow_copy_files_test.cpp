// Files inside shadow copies as the layer answers them, on the Zirovad fixture's volume and its two
// copies: a file's data stream and its runs, the folder listings of a copy's NTFS, PathFileExistsW,
// and the copies' cap on the bitmap bytes of one FSCTL_GET_VOLUME_BITMAP answer; against ntfsinfo,
// ntfsls and ntfscat. Also a copy's image with a damaged NTFS boot sector or record 0, which gets no NTFS
// answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/vss_image/zirovad_fixture.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/file_operations.h"
#include "winsim/storage/file_system_info.h"
#include "winsim/storage/ntfs_mft.h"
#include "winsim/storage/storage_handle.h"
#include "winsim/text/utf.h"

namespace winsim {
namespace {

using storage::GetLe;
using testbed::disk_tools::NtfsRun;

// Asks for attribute access only, which suffices for the size and run queries below. Backup
// semantics is the flag Windows requires for opening a folder.
WinError OpenStream(const std::wstring& path, StorageHandle* handle) {
  return CreateFileW(path, kFileReadAttributes, 0, kOpenExisting, kFileFlagBackupSemantics, handle);
}

// Every run of the stream, asked for with a buffer of `buffer` bytes, and the codes of the answers.
std::vector<NtfsRun> Runs(const StorageHandle& stream, std::uint32_t buffer, std::vector<WinError>* codes) {
  // Each answer holds the extent count at byte 0, the starting VCN at 8, then 16-byte pairs of
  // next VCN and LCN from 16 on. A buffer of 32 bytes thus carries one extent, and 1616 carries
  // 100.
  std::vector<NtfsRun> runs;
  std::vector<unsigned char> out(buffer);
  for (std::int64_t vcn = 0;;) {
    std::uint32_t returned = 0;
    const WinError code = DeviceIoControl(stream, kFsctlGetRetrievalPointers, &vcn, 8, out.data(), buffer, &returned);
    codes->push_back(code);
    // Success does not end the walk: one more call is made from the VCN after the last run, and
    // its error ends the loop. The last code recorded is therefore an error.
    if (code != kErrorSuccess && code != kErrorMoreData) break;
    std::int64_t previous = GetLe<std::int64_t>(out.data(), 8);
    for (std::uint32_t i = 0; i < GetLe<std::uint32_t>(out.data(), 0); ++i) {
      // An extent states where the next one begins, not its own length. With a starting VCN of 0
      // and next VCNs of 4 and 10, the runs are 4 and 6 clusters long.
      const std::int64_t next = GetLe<std::int64_t>(out.data(), 16 + 16 * i);
      runs.push_back({previous, GetLe<std::int64_t>(out.data(), 24 + 16 * i), next - previous});
      previous = next;
    }
    // The next request continues at the VCN where this answer ended.
    vcn = previous;
  }
  return runs;
}

// Collects every match and hands the code of the first call back in *first, so a caller can tell
// an empty result from a missing folder. The code that ends the enumeration is not reported.
std::vector<FindData> List(const std::wstring& pattern, WinError* first) {
  std::vector<FindData> found;
  FindData data;
  FileFind find;
  *first = FindFirstFileW(pattern, &data, &find);
  for (WinError e = *first; e == kErrorSuccess; e = FindNextFileW(find, &data)) found.push_back(data);
  // A search that failed to start leaves no handle to close.
  if (find.valid()) FindClose(find);
  return found;
}

// Keeps the order of the listing, which some callers compare.
std::vector<std::string> Names(const std::vector<FindData>& found) {
  std::vector<std::string> names;
  for (const FindData& f : found) names.push_back(WideToUtf8(f.fileName));
  return names;
}

class ShadowCopyFilesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so profile changes and damaged images made by
  // one test are not carried into the next.
  testbed::vss::ZirovadFixture fixture_;
};

TEST_F(ShadowCopyFilesTest, AFilesDataStreamAnswersItsRunsAsNtfsinfoReadsThem) {
  const std::string frag = fixture_.fragmentedFile;
  const std::vector<NtfsRun> expected = testbed::disk_tools::NtfsinfoRunlist(fixture_.current.image, frag);
  // Three runs are needed for the sequence of codes checked below; a file in one piece would never
  // answer kErrorMoreData.
  ASSERT_EQ(expected.size(), 3u);
  StorageHandle stream;
  ASSERT_EQ(OpenStream(fixture_.Below(fixture_.current, frag) + L"::$DATA", &stream), kErrorSuccess);
  EXPECT_EQ(stream.kind(), StorageHandle::Kind::stream);
  std::uint64_t size = 0;
  ASSERT_EQ(GetFileSizeEx(stream, &size), kErrorSuccess);
  EXPECT_EQ(size, 80u * 1024);
  // One extent an answer: more data twice, then the end.
  std::vector<WinError> codes;
  EXPECT_EQ(Runs(stream, 32, &codes), expected);
  // The third answer completes the list and reports success; the fourth request starts past the
  // last run and gets end of file.
  EXPECT_EQ(codes, (std::vector<WinError>{kErrorMoreData, kErrorMoreData, kErrorSuccess, kErrorHandleEof}));
  codes.clear();
  EXPECT_EQ(Runs(stream, 1616, &codes), expected);

  // A resident file has no runs; names are looked up without regard to case.
  StorageHandle note;
  ASSERT_EQ(OpenStream(fixture_.Below(fixture_.current, "DOCS\\Note.TXT") + L"::$data", &note), kErrorSuccess);
  codes.clear();
  EXPECT_TRUE(Runs(note, 1616, &codes).empty());
  EXPECT_EQ(codes, std::vector<WinError>{kErrorHandleEof});

  // A missing file and a missing folder on the way to it give different codes. A folder has no
  // data stream, and a stream type other than $DATA is not found even on an existing file.
  const struct {
    const char* path;
    WinError error;
  } missing[] = {{"Data\\none.bin::$DATA", kErrorFileNotFound}, {"None\\x.bin::$DATA", kErrorPathNotFound},
                 {"Data::$DATA", kErrorFileNotFound}, {"Data\\frag.bin::$INDEX_ALLOCATION", kErrorFileNotFound}};
  for (const auto& m : missing) {
    StorageHandle none;
    EXPECT_EQ(OpenStream(fixture_.Below(fixture_.current, m.path), &none), m.error) << m.path;
  }
}

TEST_F(ShadowCopyFilesTest, DeniedFilesAndStreamOverridesReachAFilesStream) {
  const std::wstring stream = fixture_.Below(fixture_.current, fixture_.fragmentedFile) + L"::$DATA";
  // The profile gives the file a sparse run, which neither mkmachine nor the editor makes.
  testbed::SetProfileMember(fixture_.machineRoot, "stream_overrides", R"({"DATA\\FRAG.BIN::$DATA": {"size": 16384, "runs": ["0 100 1", "1 -1 2", "3 7 1"]}})");
  // Opened after the override is in the profile. Its key is spelled in capitals and still has to
  // find the file.
  StorageHandle handle;
  ASSERT_EQ(OpenStream(stream, &handle), kErrorSuccess);
  std::vector<WinError> codes;
  // Each override run reads VCN, LCN, length. LCN -1 marks the sparse run, two clusters with no
  // place on disk, and the following run still starts at VCN 3.
  EXPECT_EQ(Runs(handle, 1616, &codes), (std::vector<NtfsRun>{{0, 100, 1}, {1, -1, 2}, {3, 7, 1}}));
  std::uint64_t size = 0;
  ASSERT_EQ(GetFileSizeEx(handle, &size), kErrorSuccess);
  // The override's size replaces the file's real 80 KiB.
  EXPECT_EQ(size, 16384u);

  testbed::SetShadowCopyFaults(fixture_.machineRoot, R"({"C:": {"denied_files": ["\\data\\FRAG.bin"]}})");
  StorageHandle denied;
  // The denial applies to the file by whichever name it is opened, with or without the stream
  // suffix, and ignores case. Its neighbour keep.bin stays open to readers.
  EXPECT_EQ(OpenStream(stream, &denied), kErrorAccessDenied);
  EXPECT_EQ(OpenStream(fixture_.Below(fixture_.current, fixture_.fragmentedFile), &denied), kErrorAccessDenied);
  StorageHandle other;
  EXPECT_EQ(OpenStream(fixture_.Below(fixture_.current, "Data\\keep.bin::$DATA"), &other), kErrorSuccess);
}

TEST_F(ShadowCopyFilesTest, ListingsInsideACopyShowItsFoldersAsNtfslsReadsThem) {
  WinError first = 0;
  // The store files' pattern: two brace groups, so not the catalog beside them.
  const std::vector<FindData> stores =
      List(fixture_.Below(fixture_.current, "system volume information\\{*}{*}"), &first);
  ASSERT_EQ(first, kErrorSuccess);
  std::vector<std::string> expected;
  // The fixture's paths start with the folder, while a listing returns bare names, so everything
  // up to the first backslash is cut.
  for (const std::string& path : fixture_.storeFiles) expected.push_back(path.substr(path.find('\\') + 1));
  std::sort(expected.begin(), expected.end());
  // The listing is compared unsorted, so it has to come in name order by itself.
  EXPECT_EQ(Names(stores), expected);

  // The root as ntfsls lists it, without the file system's own files.
  const std::vector<FindData> root = List(fixture_.current.Device() + L"\\*", &first);
  ASSERT_EQ(first, kErrorSuccess);
  // ntfsls gives the whole tree; paths without a backslash are the entries of the root. They are
  // compared as sets, so order does not matter here.
  std::set<std::string> top;
  for (const std::string& path : testbed::disk_tools::NtfslsTree(fixture_.current.image))
    if (path.find('\\') == std::string::npos) top.insert(path);
  const std::vector<std::string> names = Names(root);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), top);
  for (const FindData& f : root) EXPECT_EQ(f.directory, f.fileName == L"Data" || f.fileName == L"Docs" ||
                                                            f.fileName == L"System Volume Information") << WideToUtf8(f.fileName);

  // Each copy lists its own state: new.bin was written after L.
  const std::vector<std::string> inLast = Names(List(fixture_.Below(fixture_.last, "Data\\n*"), &first));
  EXPECT_EQ(first, kErrorFileNotFound);
  EXPECT_TRUE(inLast.empty());
  EXPECT_EQ(Names(List(fixture_.Below(fixture_.current, "Data\\n*"), &first)), std::vector<std::string>{"new.bin"});

  // A missing folder and a file used as a folder both give path not found. An existing folder
  // without a match, as above, gives file not found.
  List(fixture_.Below(fixture_.current, "Missing\\*"), &first);
  EXPECT_EQ(first, kErrorPathNotFound);
  List(fixture_.Below(fixture_.current, "pagefile.sys\\*"), &first);
  EXPECT_EQ(first, kErrorPathNotFound);
}

// The same path can exist in one copy and not in the other, as new.bin does. The cases also cover
// the bare device, a stream name, paths on C:, a host file and a copy number that does not exist.
TEST_F(ShadowCopyFilesTest, PathFileExistsAnswersCopiesFromTheirImages) {
  const struct {
    std::wstring path;
    bool exists;
  } cases[] = {
      {fixture_.current.Device(), true},
      {fixture_.Below(fixture_.current, "pagefile.sys"), true},
      {fixture_.Below(fixture_.current, "system volume information"), true},
      {fixture_.Below(fixture_.current, "Data\\new.bin"), true},
      {fixture_.Below(fixture_.last, "Data\\new.bin"), false},
      {fixture_.Below(fixture_.current, "Data\\frag.bin::$DATA"), true},
      {fixture_.Below(fixture_.current, "hiberfil.sys"), false},
      {fixture_.Below(fixture_.current, "None\\x"), false},
      // The catalog's name without a separating backslash names nothing.
      {fixture_.current.Device() + L"{3808876b-c176-4e48-b7ae-04046e6cc752}", false},
      {L"C:\\Data\\keep.bin", true},
      {L"C:\\Data\\none.bin", false},
      {Utf8ToWide((fixture_.machineRoot / "machine_profile.json").string()), true},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy99\\pagefile.sys", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathFileExistsW(c.path), c.exists) << WideToUtf8(c.path);
}

TEST_F(ShadowCopyFilesTest, VolumeBitmapBytesCapsEveryAnswerOfTheCopiesOnly) {
  // $Bitmap as ntfscat reads it, to the last cluster (its padding bits past the end are not answered).
  const std::uint64_t clusters = testbed::disk_tools::Ntfsinfo(fixture_.current.image).clusters;
  // Record 6 of the MFT is $Bitmap. Rounding up keeps a partly used last byte: 10 clusters take 2
  // bytes.
  std::string bitmap = testbed::disk_tools::NtfsCatRecord(fixture_.current.image, 6)->substr(0, (clusters + 7) / 8);
  // Clears the bits past the last cluster. With 10 clusters, 10 % 8 = 2, so the mask is 3 and the
  // two low bits stay.
  if (clusters % 8 != 0) bitmap.back() = static_cast<char>(bitmap.back() & ((1 << (clusters % 8)) - 1));
  testbed::SetShadowCopyFaults(fixture_.machineRoot, R"({"C:": {"volume_bitmap_bytes": 300}})");
  // Reads a volume's whole bitmap piece by piece, returning the joined bits and recording the
  // starting cluster each answer states.
  const auto walk = [&](const std::wstring& device, std::vector<std::int64_t>* starts) {
    StorageHandle h;
    EXPECT_EQ(CreateFileW(device, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting, 0, &h), kErrorSuccess);
    std::string bits;
    // The buffer has room for 4096 bitmap bytes after the 16-byte header, so an answer of 300
    // bytes comes from the cap and not from lack of space.
    std::vector<unsigned char> out(16 + 4096);
    for (std::int64_t start = 0;;) {
      std::uint32_t returned = 0;
      const WinError code = DeviceIoControl(h, kFsctlGetVolumeBitmap, &start, 8, out.data(),
                                            static_cast<std::uint32_t>(out.size()), &returned);
      starts->push_back(GetLe<std::int64_t>(out.data(), 0));
      bits.append(reinterpret_cast<const char*>(out.data()) + 16, returned - 16);
      if (code != kErrorMoreData) {
        EXPECT_EQ(code, kErrorSuccess);
        return bits;
      }
      // Only answers that announce more data must be filled to the cap; the last one may be
      // shorter.
      EXPECT_EQ(returned, 16u + 300u);
      // Each bitmap byte covers eight clusters, so a piece of 300 bytes moves the start on by
      // 2400.
      start += 8 * (returned - 16);
    }
  };
  std::vector<std::int64_t> starts;
  EXPECT_TRUE(walk(fixture_.current.Device(), &starts) == bitmap) << "the pieces make $Bitmap";
  // Seven answers: the one starting at 12000 still announces more data, so the volume has more
  // than 14400 clusters, and the one from 14400 ends it.
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 2400, 4800, 7200, 9600, 12000, 14400}));
  starts.clear();
  // The cap is set for the copies of C:, so the volume itself must answer in a single piece.
  walk(L"\\\\?\\Volume" + Utf8ToWide(fixture_.volumeGuid), &starts);
  EXPECT_EQ(starts, std::vector<std::int64_t>{0}) << "the live volume answers whole";
}

TEST_F(ShadowCopyFilesTest, ADamagedNtfsBootSectorGetsNoAnswer) {
  // Each case overwrites a few bytes of the boot sector and names the code both readers must
  // return. A cluster count that is merely too large is invalid data; sizes that cannot be used at
  // all make the volume count as not NTFS.
  struct Damage {
    const char* what;
    std::vector<std::pair<std::size_t, std::string>> writes;  // offset, bytes
    WinError code;
  };
  std::string sectors(8, '\0');
  // Goes to offset 0x28, the total sector count. The bytes at 0x0D and 0x40 are sectors per
  // cluster and clusters per file record, where a negative signed value is a power of two: 0x81 is
  // -127, so 2^127, and 0xE8 is -24, so 2^24.
  storage::PutLe<std::uint64_t>(sectors, 0, std::uint64_t{1} << 40);
  const Damage damages[] = {
      {"2^40 sectors: a $Bitmap the image cannot hold", {{0x28, sectors}}, kErrorInvalidData},
      {"a cluster of 2^127 sectors", {{0x0D, "\x81"}}, kErrorInvalidFunction},
      {"a cluster of 2^24 sectors, past 32 bits", {{0x0D, "\xE8"}}, kErrorInvalidFunction},
      {"a record of 2^128 bytes", {{0x40, "\x80"}}, kErrorInvalidFunction},
      {"a record of 127 clusters of 2^20 sectors", {{0x0D, "\xEC"}, {0x40, "\x7F"}}, kErrorInvalidFunction},
  };
  std::string answer;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    const std::filesystem::path image = fixture_.work / "damaged.img";
    // Every case starts from a new copy, so one damage does not add to the one before.
    std::filesystem::copy_file(fixture_.current.image, image, std::filesystem::copy_options::overwrite_existing);
    {
      // Opening for both reading and writing keeps the existing contents; writing alone would
      // truncate the image. The block closes the file, and so flushes the bytes, before the image
      // is read back.
      std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
      for (const auto& [at, bytes] : damage.writes) {
        file.seekp(static_cast<std::streamoff>(at));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    }
    EXPECT_EQ(storage::ReadNtfsVolumeData(image, &answer), damage.code);
    std::vector<std::uint8_t> bits;
    std::uint64_t clusters = 0;
    EXPECT_EQ(storage::ReadAllocationBitmap(image, &bits, &clusters), damage.code);
    // A refused image must leave no partial bitmap behind.
    EXPECT_TRUE(bits.empty());
  }
  // The control case: without damage the same image answers, so the refusals above come from the
  // patched bytes.
  EXPECT_EQ(storage::ReadNtfsVolumeData(fixture_.current.image, &answer), kErrorSuccess) << "the copy as made answers";
}

TEST_F(ShadowCopyFilesTest, ARecordBitmapLargerThanItsImageIsNotRead) {
  // Record 0's $BITMAP attribute (non-resident) stating 2^60 bytes of data.
  const std::filesystem::path image = fixture_.work / "damaged.img";
  std::filesystem::copy_file(fixture_.current.image, image, std::filesystem::copy_options::overwrite_existing);
  const storage::BootSectorFacts facts = storage::ReadBootSector(image);
  // The MFT starts with record 0, so its byte position is the MFT's first cluster times the
  // cluster size: cluster 4 with 4096-byte clusters is byte 16384.
  const std::uint64_t recordAt = facts.mftLcn * facts.bytesPerCluster;
  std::string record = testbed::ReadAll(image).substr(recordAt, facts.bytesPerFileRecord);
  // The record holds the offset of its first attribute at 0x14. Each attribute starts with its
  // type and, 4 bytes on, its length, so adding the length leads to the next until type 0xB0,
  // $BITMAP, is found.
  std::size_t at = GetLe<std::uint16_t>(record.data(), 0x14);
  while (GetLe<std::uint32_t>(record.data(), at) != 0xB0) at += GetLe<std::uint32_t>(record.data(), at + 4);
  ASSERT_NE(record[at + 8], 0) << "a non-resident $BITMAP";
  // NTFS replaces the last two bytes of each 512-byte sector of a record with a check value,
  // restored on reading. The patched field must not overlap them, or the raw write would also
  // break that check.
  ASSERT_LT(at + 0x38, 510u) << "its data size lies before the first update-sequence slot";
  storage::MftImage mft;
  // Loading the untouched image first shows that the later failure is due to the patch alone.
  ASSERT_EQ(storage::LoadMftImage(image, &mft), kErrorSuccess);
  std::string size(8, '\0');
  storage::PutLe<std::uint64_t>(size, 0, std::uint64_t{1} << 60);
  {
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    // In a non-resident attribute the data size is the 8-byte field at 0x30.
    file.seekp(static_cast<std::streamoff>(recordAt + at + 0x30));
    file.write(size.data(), 8);
  }
  EXPECT_EQ(storage::LoadMftImage(image, &mft), kErrorInvalidData);
  // The same object was filled by the first load, so a failed load must not leave the earlier
  // bitmap in it.
  EXPECT_TRUE(mft.bitmapBytes.empty());
}

// A FAT boot sector is outside input too: a FAT stated far larger than its image (about 2 TiB), or one
// too short for the clusters the sector claims, is refused before any read or bitmap is sized by it.
TEST_F(ShadowCopyFilesTest, AFatBootSectorClaimingMoreThanItsImageHoldsIsNotRead) {
  const std::filesystem::path image = fixture_.work / "fat32.img";
  testbed::WriteAll(image, "");
  // Extends the empty file to 40 MiB, giving mkfs.vfat an image of a fixed size to format.
  std::filesystem::resize_file(image, 40u << 20);
  ASSERT_EQ(std::system(("mkfs.vfat -F 32 -n FAT '" + image.string() + "' >/dev/null").c_str()), 0);
  const std::string pristine = testbed::ReadAll(image);
  const struct {
    const char* name;
    // Offset 0x20 is the total sector count and 0x24 the sectors of one FAT. 0xFF000000 sectors of
    // 512 bytes are about 2 TiB. The second case leaves the FAT as mkfs.vfat made it, far too
    // short for the clusters of 0xFFFFFFFF sectors.
    std::vector<std::pair<std::size_t, std::uint32_t>> patches;  // 32-bit fields of the boot sector
  } cases[] = {
      {"a FAT of about 2 TiB", {{0x20, 0xFFFFFFFF}, {0x24, 0xFF000000}}},
      {"a FAT too short for its clusters", {{0x20, 0xFFFFFFFF}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = pristine;
    for (const auto& [at, value] : c.patches) storage::PutLe<std::uint32_t>(bytes, at, value);
    // Byte 0x10 is the number of FATs. Two of 0xFF000000 sectors would exceed the total of
    // 0xFFFFFFFF, and the sector would contradict itself before the image size came into play.
    if (c.patches.size() == 2) bytes[0x10] = 1;  // one FAT, so the stated FAT still fits the sector count
    testbed::WriteAll(image, bytes);
    const storage::BootSectorFacts facts = storage::ReadBootSector(image);
    // The patched sector must still be recognised as FAT32, so that the refusals below come from
    // the size checks and not from an unknown file system.
    ASSERT_EQ(facts.kind, storage::FileSystemKind::fat32);
    std::vector<std::uint8_t> bits;
    std::uint64_t clusters = 0;
    EXPECT_EQ(storage::ReadAllocationBitmap(image, &bits, &clusters), kErrorInvalidData);
    EXPECT_TRUE(bits.empty());
    std::uint64_t free = 0;
    // Counting free clusters takes the facts read from the patched sector and must refuse them as
    // the bitmap reader does.
    EXPECT_EQ(storage::CountFreeClusters(image, facts, &free), kErrorInvalidData);
  }
}

}  // namespace
}  // namespace winsim
