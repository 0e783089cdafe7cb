/*
 * Checks GptPatcher, which rewrites both GPT copies of a disk so that they fit a smaller image
 * made of the area before the boot volume, that volume and the space at the disk's end. The
 * fixture installs a UEFI machine and flattens its disk; tests then load tables from the device,
 * from an edited copy of the flat image or from dump files. Results are compared field by field
 * and also given to sgdisk, sfdisk and Python's zlib, so the checksums are not judged by the code
 * that made them. Damaged or odd headers must be refused with a log line, and damage found while
 * patching also raises a trace event.
 */
#include "agent/disks/gpt_patcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/logging/etw_tables.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "winsim/etw/etw.h"
#include "winsim/storage/byte_layout.h"

namespace {

namespace fs = std::filesystem;
namespace tools = testbed::disk_tools;
using winsim::storage::GetLe;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSector = 512;

// Writes the value in little-endian order, the order of GPT fields, whatever the host uses. For
// example a 32-bit 0x80000000 becomes the bytes 00 00 00 80.
template <typename T>
void Put(std::uint8_t* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

// An open storage handle on `name` (a device or a host file), closed at the end.
struct Handle {
  // A constructor cannot use ASSERT, so a failed open is recorded and the test goes on with an
  // invalid handle; the destructor checks for that before it closes.
  explicit Handle(const std::wstring& name, bool write = false) {
    const std::uint32_t access = winsim::kGenericRead | (write ? winsim::kGenericWrite : 0);
    EXPECT_EQ(winsim::CreateFileW(name, access, winsim::kFileShareRead | winsim::kFileShareWrite,
                                  winsim::kOpenExisting, 0, &h),
              winsim::kErrorSuccess);
  }
  explicit Handle(const fs::path& path, bool write = false) : Handle(path.wstring(), write) {}
  ~Handle() {
    if (h.valid()) winsim::CloseHandle(h);
  }
  winsim::StorageHandle h;
};

// Copies in pieces of at most 1 MiB so that large ranges need little memory. A source that ends
// early fails the ASSERT and ends the copy, but the calling test goes on.
void CopyRange(std::ifstream& in, std::uint64_t from, std::uint64_t size, std::ofstream& out) {
  std::vector<char> buffer(kMiB);
  in.seekg(static_cast<std::streamoff>(from));
  for (std::uint64_t done = 0; done < size;) {
    // The last piece may be shorter than the buffer; reading a full one would run past the range.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    in.read(buffer.data(), static_cast<std::streamsize>(n));
    ASSERT_EQ(static_cast<std::size_t>(in.gcount()), n);
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Opening for both input and output keeps the existing content, where output alone would empty the
// file. The file must already exist.
void WriteBytes(const fs::path& path, std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives a short text for the order of entries, which are 128 bytes each. The numbers are decimal,
// so ESP, MSR and basic data show as 40, 22 and 162.
std::string Entries(const std::vector<std::uint8_t>& array, std::size_t count) {
  std::string names;  // the first byte of each type GUID: 0x28 ESP, 0x16 MSR, 0xa2 basic data, 0 empty
  for (std::size_t i = 0; i < count; ++i) names += std::to_string(array[i * 128]) + " ";
  return names;
}

// Python's zlib.crc32 over both CRCs of a header in `file` at `headerAt` with its array at `arrayAt`.
void ExpectCrcsByZlib(const fs::path& file, std::uint64_t headerAt, std::uint64_t arrayAt) {
  // A header's CRC is computed with its own field, bytes 16 to 19, set to zero, so the script
  // clears them first. Header size, entry count and entry size are taken from the header itself,
  // so wrong values there also give "bad".
  const std::string script =
      "import sys, struct, zlib\n"
      "b = open(sys.argv[1], 'rb').read(); h = int(sys.argv[2]); a = int(sys.argv[3])\n"
      "size, crc = struct.unpack_from('<II', b, h + 12)\n"
      "n, esize, acrc = struct.unpack_from('<III', b, h + 80)\n"
      "hdr = bytearray(b[h:h + size]); hdr[16:20] = b'\\0\\0\\0\\0'\n"
      "print('ok' if zlib.crc32(bytes(hdr)) == crc and zlib.crc32(b[a:a + n * esize]) == acrc else 'bad')\n";
  const testbed::CommandResult r = testbed::RunProgram(
      {"python3", "-c", script, file.string(), std::to_string(headerAt), std::to_string(arrayAt)});
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

// Prepares the machine and the flat image of its disk 0 for each test. The log capture is optional
// so that SetUp, not the constructor, decides when it starts.
class GptPatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A trace session is found when the provider registers, so it starts before the log does.
    if (traced_) {
      const testbed::CommandResult session = testbed::RunProgram({ETWCTL, "enable", etw_tables::kProviderGuid});
      ASSERT_EQ(session.exitCode, 0) << session.err;
    }
    log_.emplace();
    testbed::InstallReadyMachine("uefi", root_.path());
    flat_ = root_.path() / "flat.img";
    testbed::FlattenDisk(root_.path(), 0, flat_);
  }

  // A copy of the flat disk with header fields changed by `edit(primaryHeader, backupHeader)`.
  fs::path EditedCopy(const std::function<void(std::uint8_t*, std::uint8_t*)>& edit) {
    const fs::path copy = root_.path() / "edited.img";
    fs::copy_file(flat_, copy, fs::copy_options::overwrite_existing);
    const std::uint64_t size = fs::file_size(copy);
    std::vector<std::uint8_t> primary(kSector), backup(kSector);
    {
      std::ifstream in(copy, std::ios::binary);
      in.seekg(kSector);
      in.read(reinterpret_cast<char*>(primary.data()), kSector);
      in.seekg(static_cast<std::streamoff>(size - kSector));
      in.read(reinterpret_cast<char*>(backup.data()), kSector);
    }
    edit(primary.data(), backup.data());
    WriteBytes(copy, kSector, primary);
    WriteBytes(copy, size - kSector, backup);
    return copy;
  }

  testbed::LogCapture& log() { return *log_; }

  bool traced_ = false;
  testbed::TempMachineRoot root_;
  std::optional<testbed::LogCapture> log_;
  fs::path flat_;
};

// The flag is set in the constructor because googletest builds the whole fixture before it calls
// SetUp, which reads the flag.
class TracedGptPatcherTest : public GptPatcherTest {
 protected:
  TracedGptPatcherTest() { traced_ = true; }
};

// Head area up to C: (100 MiB) + C: (64 MiB) + the 1 MiB behind D:.
constexpr std::uint64_t kBoundary = 100 * kMiB;
constexpr std::uint64_t kImageSize = 165 * kMiB;
// 165 * 2048 - 1 = 337919, the sector where the backup header of the joined image belongs.
constexpr std::uint64_t kLastLba = kImageSize / kSector - 1;

TEST_F(GptPatcherTest, PatchedTablesKeepEspMsrAndBootVolumeAndAssembleIntoASoundImage) {
  // The explicit std::wstring picks the constructor, since a bare wide literal would fit fs::path
  // as well.
  Handle disk(std::wstring(L"\\\\.\\PhysicalDrive0"));
  GptPatcher patcher(kSector);
  ASSERT_TRUE(patcher.LoadAndPatchFromDisk(disk.h, kBoundary, kLastLba, L"\\\\.\\PhysicalDrive0"));
  const std::vector<std::uint8_t> primary = patcher.GetPrimaryImage(), backup = patcher.GetBackupImage();
  const std::vector<std::uint8_t> oldPrimary = patcher.GetUnpatchedPrimaryImage();
  const std::vector<std::uint8_t> oldBackup = patcher.GetUnpatchedBackupImage();
  // The primary image is sector 0, the header and the 16384-byte array. The backup image is the
  // array followed by its header, the order they have at the end of a disk.
  ASSERT_EQ(primary.size(), 2 * kSector + 16384);
  ASSERT_EQ(backup.size(), kSector + 16384);
  // GetCrc gives the array checksum stored in the header as it was before patching.
  EXPECT_EQ(patcher.GetCrc(), GetLe<std::uint32_t>(oldPrimary.data() + kSector, 88));

  const std::vector<std::uint8_t> primaryArray(primary.begin() + 2 * kSector, primary.end());
  const std::vector<std::uint8_t> backupArray(backup.begin(), backup.begin() + 16384);
  // ESP, MSR and C: stay in their slots, while D: behind C: is gone and its slot is zeroed.
  EXPECT_EQ(Entries(primaryArray, 5), "40 22 162 0 0 ");
  EXPECT_EQ(primaryArray, backupArray);
  EXPECT_TRUE(std::all_of(primaryArray.begin() + 3 * 128, primaryArray.end(), [](std::uint8_t b) { return b == 0; }));
  // C:'s entry as it was, in the third slot.
  EXPECT_EQ(std::memcmp(primaryArray.data() + 256, oldPrimary.data() + 2 * kSector + 256, 128), 0);

  // Both header positions follow from the image layouts: after sector 0 in the primary image,
  // after the array in the backup one.
  const std::uint8_t* ph = primary.data() + kSector;
  const std::uint8_t* bh = backup.data() + 16384;
  // Each header must name the other's sector at offset 32: the primary points to the new last
  // sector and the backup to sector 1. Offset 24 holds the header's own sector.
  EXPECT_EQ(GetLe<std::uint64_t>(ph, 32), kLastLba);
  EXPECT_EQ(GetLe<std::uint64_t>(bh, 24), kLastLba);
  EXPECT_EQ(GetLe<std::uint64_t>(bh, 32), 1u);
  // The difference is taken unsigned and then cast, which gives the negative move. Offset 48 is
  // the last usable sector.
  const std::int64_t primaryMove = static_cast<std::int64_t>(GetLe<std::uint64_t>(ph, 48) -
                                                             GetLe<std::uint64_t>(oldPrimary.data() + kSector, 48));
  const std::int64_t backupMove = static_cast<std::int64_t>(GetLe<std::uint64_t>(bh, 48) -
                                                            GetLe<std::uint64_t>(oldBackup.data() + 16384, 48));
  EXPECT_EQ(primaryMove, backupMove);
  // The disk shrinks from 197 to 165 MiB, so the last usable sector moves down by 32 MiB, or 65536
  // sectors, in both headers.
  EXPECT_EQ(primaryMove, -static_cast<std::int64_t>(32 * kMiB / kSector));
  // The array fills 32 sectors directly before the header, so it starts at 337919 - 32 = 337887.
  EXPECT_EQ(GetLe<std::uint64_t>(bh, 72), kLastLba - 32);

  // Head dump + C: + tail dump, the patched images over them.
  const fs::path image = root_.path() / "assembled.img";
  {
    std::ifstream in(flat_, std::ios::binary);
    std::ofstream out(image, std::ios::binary);
    // The first copy covers the head area and C: in one go, as they lie next to each other on the
    // disk. The second takes the last MiB and leaves out D:, which ends at 196 MiB.
    CopyRange(in, 0, 164 * kMiB, out);
    CopyRange(in, 196 * kMiB, kMiB, out);
  }
  // Must come after the copy, which brought along the old tables of the source disk. The primary
  // image goes to the start and the backup image flush with the end.
  WriteBytes(image, 0, primary);
  WriteBytes(image, kImageSize - backup.size(), backup);
  ExpectCrcsByZlib(image, kSector, 2 * kSector);
  ExpectCrcsByZlib(image, kImageSize - kSector, kImageSize - backup.size());
  const std::string verify = tools::SgdiskVerify(image);
  EXPECT_NE(verify.find("No problems found."), std::string::npos) << verify;
  const std::optional<tools::Table> table = tools::SfdiskTable(image);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->entries.size(), 3u);
  EXPECT_EQ(table->entries[0].name, "EFI system partition");
  EXPECT_EQ(table->entries[1].name, "Microsoft reserved partition");
  EXPECT_EQ(table->entries[2].start, kBoundary / kSector);
  const std::string listing = testbed::RunProgram({"sgdisk", "-p", image.string()}).out;
  EXPECT_NE(listing.find("Microsoft reserved"), std::string::npos) << listing;
  // When the first and the last match are at the same place, the name is not listed twice, so D:
  // is gone from the table.
  EXPECT_EQ(listing.find("Basic data partition"), listing.rfind("Basic data partition")) << listing;
}

// Entries that are not basic data stay, and so does the partition that holds the boundary. Other
// basic data entries stay with bit 0 or bit 62 set; bit 63 saves them only when they lie before
// the end of that partition, or when no partition holds the boundary. What is left moves up and
// the free slots are zeroed.
TEST(GptFilterEntries, AttributeRules) {
  constexpr std::uint8_t kBasic[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                       0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};
  struct Entry {
    bool basic;
    std::uint64_t first, last, attributes;
  };
  // The boot partition is sectors [1000, 1999]; each case adds one entry behind or before it.
  struct Case {
    const char* name;
    std::uint64_t boundary;
    Entry entry;
    bool kept;
  };
  // The last case puts the boundary on sector 1999, which still belongs to the boot partition
  // because the last sector of an entry is inclusive. The entry behind it is therefore dropped
  // despite bit 63.
  const Case cases[] = {
      {"bit 62 behind the boot partition", 1000 * kSector, {true, 3000, 3999, 1ull << 62}, true},
      {"bit 0 behind the boot partition", 1000 * kSector, {true, 3000, 3999, 1}, true},
      {"bit 63 before the boot partition's end", 1000 * kSector, {true, 100, 199, 1ull << 63}, true},
      {"bit 63 behind the boot partition", 1000 * kSector, {true, 3000, 3999, 1ull << 63}, false},
      {"plain basic data", 1000 * kSector, {true, 100, 199, 0}, false},
      {"another type", 1000 * kSector, {false, 3000, 3999, 0}, true},
      {"boundary in no partition, bit 63", 2500 * kSector, {true, 3000, 3999, 1ull << 63}, true},
      {"boundary in no partition, plain", 2500 * kSector, {true, 3000, 3999, 0}, false},
      {"boundary at the boot partition's last sector", 1999 * kSector, {true, 3000, 3999, 1ull << 63}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> array(4 * 128, 0);
    // The entry under test comes first, so when it is dropped the two fixed ones have to move up.
    // The third is not basic data and stays in each case.
    const Entry entries[] = {c.entry, {true, 1000, 1999, 0}, {false, 5000, 5999, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
      std::uint8_t* e = array.data() + i * 128;
      if (entries[i].basic) std::memcpy(e, kBasic, 16);
      else e[0] = 0x28;
      e[16] = static_cast<std::uint8_t>(i + 1);  // the unique GUID's first byte tells them apart
      Put<std::uint64_t>(e + 32, entries[i].first);
      Put<std::uint64_t>(e + 40, entries[i].last);
      Put<std::uint64_t>(e + 48, entries[i].attributes);
    }
    // Works in place on the raw array; the 4 is the number of entries, not of bytes.
    GptPatcher(kSector).FilterEntries(array.data(), 4, c.boundary);
    std::string order;
    for (std::size_t i = 0; i < 4; ++i) order += std::to_string(array[i * 128 + 16]);
    // With the boundary at sector 2500 no entry holds it, so the plain basic entry at 1000 to 1999
    // loses its protection and is dropped too.
    const bool bootInside = c.boundary < 2000 * kSector;
    std::string want = std::string(c.kept ? "1" : "") + (bootInside ? "2" : "") + "3";
    // Empty slots read as 0. A kept entry gives "1230", a dropped one "2300", and with the
    // boundary at 2500 a dropped one gives "3000".
    want.resize(4, '0');
    EXPECT_EQ(order, want);
  }
}

// Each case edits header fields and states which of the two copies may still load. The copies are
// judged apart: a bad primary header does not stop the backup from loading, nor the reverse.
TEST_F(GptPatcherTest, StrangeOffsetsAndSizesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::uint8_t*, std::uint8_t*)> edit;
    bool primary, backup;
    const char* line;
  };
  // The expected distances follow from the edits: one sector less makes 33 * 512 = 16896 bytes,
  // and sector 20480 is byte 10485760. The huge values check that sizes and offsets are refused
  // before anything of that size is read.
  const Case cases[] = {
      {"backup array 16384 bytes before its header", [](std::uint8_t*, std::uint8_t*) {}, true, true, nullptr},
      {"backup array 16896 bytes before its header",
       [](std::uint8_t*, std::uint8_t* b) { Put<std::uint64_t>(b + 72, GetLe<std::uint64_t>(b, 72) - 1); }, true, false,
       "[GptPatcher] Strange offset GPT backup partitions:16896 "},
      {"primary array at 10 MiB", [](std::uint8_t* p, std::uint8_t*) { Put<std::uint64_t>(p + 72, 20480); }, false,
       true, "[GptPatcher] Strange offset GPT primary partitions:10485760 "},
      {"primary array at 2^32 sectors",
       [](std::uint8_t* p, std::uint8_t*) { Put<std::uint64_t>(p + 72, 1ull << 32); }, false, true,
       "[GptPatcher] Strange offset GPT primary partitions:"},
      {"2^32 - 1 entries of 2^31 bytes",
       [](std::uint8_t* p, std::uint8_t* b) {
         // Both headers get the bad sizes here, so neither copy may load.
         for (std::uint8_t* h : {p, b}) {
           Put<std::uint32_t>(h + 80, 0xFFFFFFFFu);
           Put<std::uint32_t>(h + 84, 0x80000000u);
         }
       },
       false, false, "[GptPatcher] Strange size GPT partitions:4294967295 x 2147483648 "},
      {"entries of 256 bytes", [](std::uint8_t* p, std::uint8_t*) { Put<std::uint32_t>(p + 84, 256); }, false, true,
       "[GptPatcher] Strange size GPT partitions:128 x 256 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = EditedCopy(c.edit);
    Handle file(copy);
    GptPatcher patcher(kSector);
    EXPECT_EQ(patcher.LoadPrimary(file.h), c.primary);
    EXPECT_EQ(patcher.LoadBackup(file.h, fs::file_size(copy)), c.backup);
    // A refused copy must leave its image empty rather than partly filled.
    EXPECT_EQ(patcher.GetUnpatchedBackupImage().size(), c.backup ? kSector + 16384 : 0u);
    if (c.line) {
      EXPECT_GE(log().Count(c.line), 1u) << log().Text();
    }
  }
}

const winsim::etw::Guid& Provider() {
  static const winsim::etw::Guid g = *winsim::etw::ParseGuid(etw_tables::kProviderGuid);
  return g;
}

// The event log holds one JSON object per line, in the order the events were raised.
std::vector<nlohmann::json> Events() {
  std::vector<nlohmann::json> out;
  std::ifstream in(winsim::etw::EventLogPath(Provider()));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The two damages differ in weight. Without the backup table the primary is still patched and the
// call succeeds; without the primary the whole call fails. Both raise the event.
TEST_F(TracedGptPatcherTest, DamagedTablesRaiseEvent317) {
  const std::wstring name = L"\\\\.\\PhysicalDrive0";
  {
    // Overwriting the first byte breaks the signature, so the backup header is no longer
    // recognised.
    const fs::path copy = EditedCopy([](std::uint8_t*, std::uint8_t* b) { b[0] = 'X'; });
    Handle file(copy);
    GptPatcher patcher(kSector);
    EXPECT_TRUE(patcher.LoadAndPatchFromDisk(file.h, kBoundary, kLastLba, name));
    EXPECT_TRUE(patcher.GetBackupImage().empty());
    // The primary header must name the new last sector even though there is no backup image to put
    // there.
    EXPECT_EQ(GetLe<std::uint64_t>(patcher.GetPrimaryImage().data() + kSector, 32), kLastLba);
  }
  EXPECT_EQ(log().Count("[GptPatcher] Cannot parse secondary GPT header"), 1u);
  EXPECT_EQ(log().Count("Damaged GPT secondary partition table detected. Errors detected in GPT table for disk "
                       "\\\\.\\PhysicalDrive0"),
            1u)
      << log().Text();
  {
    // Offset 12 holds the header size, and zero is no possible size for a header.
    const fs::path copy = EditedCopy([](std::uint8_t* p, std::uint8_t*) { std::memset(p + 12, 0, 4); });
    Handle file(copy);
    GptPatcher patcher(kSector);
    EXPECT_FALSE(patcher.LoadAndPatchFromDisk(file.h, kBoundary, kLastLba, name));
    // With no primary table loaded, GetCrc returns 0xFFFFFFFF to say that there is no checksum.
    EXPECT_EQ(patcher.GetCrc(), 0xFFFFFFFFu);
  }
  EXPECT_EQ(log().Count("[GptPatcher] Primary have not valid GPT header"), 1u);
  std::vector<nlohmann::json> notes;
  for (const nlohmann::json& e : Events())
    if (e["id"] == 317) notes.push_back(e);
  // One event for each damaged disk above, the secondary case first.
  ASSERT_EQ(notes.size(), 2u);
  // The event carries the message as two strings, each with its line end, while the log line above
  // joins them with a blank.
  EXPECT_EQ(notes[0]["strings"], nlohmann::json::array({"Damaged GPT secondary partition table detected\r\n",
                                                         "Errors detected in GPT table for disk \\\\.\\PhysicalDrive0\r\n"}));
  EXPECT_EQ(notes[1]["strings"][0], "Damaged GPT primary partition table detected\r\n");
  EXPECT_EQ(notes[1]["level"], 2);
}

// Here the tables are read from dump files and the patched ones written back into the same files,
// which must keep their sizes.
TEST_F(GptPatcherTest, DumpFilesArePatchedInPlace) {
  // A head dump of the first MiB and a tail dump of the last 64 KiB of the flat disk.
  const fs::path head = root_.path() / "GPTEFIDump.rbi", tail = root_.path() / "GPTBKPDump.rbi";
  {
    std::ifstream in(flat_, std::ios::binary);
    std::ofstream h(head, std::ios::binary), t(tail, std::ios::binary);
    CopyRange(in, 0, kMiB, h);
    // The flat disk is 197 MiB long, so this takes its last 65536 bytes, with the backup header in
    // the final sector.
    CopyRange(in, 197 * kMiB - 65536, 65536, t);
  }
  GptPatcher patcher(kSector);
  ASSERT_TRUE(patcher.LoadAndPatchFromDumps(head.wstring(), tail.wstring(), kBoundary, kLastLba));
  const std::string headBytes = testbed::ReadAll(head), tailBytes = testbed::ReadAll(tail);
  ASSERT_EQ(headBytes.size(), kMiB);
  ASSERT_EQ(tailBytes.size(), 65536u);
  const std::vector<std::uint8_t> primary = patcher.GetPrimaryImage(), backup = patcher.GetBackupImage();
  EXPECT_EQ(headBytes.substr(0, primary.size()), std::string(primary.begin(), primary.end()));
  // The backup image must end with the file: 65536 - 16896 = 48640 is where it starts.
  EXPECT_EQ(tailBytes.substr(65536 - backup.size()), std::string(backup.begin(), backup.end()));
  ExpectCrcsByZlib(head, kSector, 2 * kSector);
  ExpectCrcsByZlib(tail, 65536 - kSector, 65536 - backup.size());

  GptPatcher missing(kSector);
  // A missing head dump makes the call fail even though the tail dump is there.
  EXPECT_FALSE(missing.LoadAndPatchFromDumps((root_.path() / "none.rbi").wstring(), tail.wstring(), 0, 0));
  EXPECT_GE(log().Count("[GptPatcher] Cannot open "), 1u);
}

}  // namespace
