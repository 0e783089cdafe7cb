// Every ready machine, built by mkmachine and flattened, read back by tools that did not make it:
// the tables by sfdisk, sgdisk and fdisk, the volumes by blkid, ntfsinfo and ntfscat, all compared
// with the description read here on its own.
#include <gtest/gtest.h>
#include <picojson.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/json/json_parse.h"

namespace {

namespace fs = std::filesystem;
namespace tools = testbed::disk_tools;
using picojson::value;

// The parser reports failure as a returned string, empty on success; throwing with the path makes
// the failed test name the file.
value ReadJson(const fs::path& path) {
  value v;
  std::string error = winsim::json::Parse(testbed::ReadAll(path), v);
  if (!error.empty()) throw std::runtime_error(path.string() + ": " + error);
  return v;
}

// The object check comes first because picojson's contains may only be asked of an object; any
// other value counts as lacking the name.
bool Has(const value& obj, const std::string& name) { return obj.is<picojson::object>() && obj.contains(name); }

// A value of the wrong type is treated like a missing one and gives the fallback, so a mistyped
// field shows up later as a failed comparison and not as an exception.
std::string Text(const value& obj, const std::string& name, const std::string& fallback = "") {
  return Has(obj, name) && obj.get(name).is<std::string>() ? obj.get(name).get<std::string>() : fallback;
}

std::int64_t Number(const value& obj, const std::string& name, std::int64_t fallback = 0) {
  return Has(obj, name) && obj.get(name).is<double>() ? static_cast<std::int64_t>(obj.get(name).get<double>())
                                                      : fallback;
}

// Returns a reference, so a missing list needs the static empty array to refer to. Otherwise the
// reference points into obj, which has to outlive its use.
const picojson::array& List(const value& obj, const std::string& name) {
  static const picojson::array empty;
  return Has(obj, name) && obj.get(name).is<picojson::array>() ? obj.get(name).get<picojson::array>() : empty;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for the negative values a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The description's sizes: bytes, or a number with B, KiB, MiB, GiB or s (sectors).
std::uint64_t Size(const value& v, std::uint32_t sectorSize) {
  // A bare number is already in bytes; sectorSize matters only for the unit s, so "2048s" on a
  // 512-byte disk is 1048576.
  if (v.is<double>()) return static_cast<std::uint64_t>(v.get<double>());
  const std::string& s = v.get<std::string>();
  // stoull leaves in used how many characters it consumed, and the rest must match a unit exactly:
  // "1MiB" splits into 1 and "MiB", while "1 MiB" leaves " MiB" and throws.
  std::size_t used = 0;
  std::uint64_t n = std::stoull(s, &used);
  const std::string unit = s.substr(used);
  if (unit.empty() || unit == "B") return n;
  if (unit == "KiB") return n << 10;
  if (unit == "MiB") return n << 20;
  if (unit == "GiB") return n << 30;
  if (unit == "s") return n * sectorSize;
  throw std::runtime_error("unknown size " + s);
}

// Aliases match in lower case only. Other text is taken to be a GUID and put in upper case, the
// form the tools' type is compared in.
std::string GptType(const std::string& t) {
  static const std::map<std::string, std::string> aliases = {
      {"esp", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},      {"msr", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
      {"recovery", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"}, {"basic", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
      {"ldm-metadata", "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"},
      {"ldm-data", "AF9B60A0-1431-4F62-BC68-3311714A69AD"}};
  auto it = aliases.find(t);
  return it != aliases.end() ? it->second : Upper(t);
}

// Gives two lower-case hex digits, the form the table entries are compared in: the number 7 and
// the name "ntfs" both become "07", and the string "0f" is read as hex and stays "0f".
std::string MbrType(const value& v) {
  int byte = 0;
  if (v.is<double>()) byte = static_cast<int>(v.get<double>());
  else if (v.get<std::string>() == "ntfs") byte = 0x07;
  else if (v.get<std::string>() == "fat32") byte = 0x0c;
  else if (v.get<std::string>() == "extended") byte = 0x05;
  else byte = std::stoi(v.get<std::string>(), nullptr, 16);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", byte);
  return hex;
}

// Accepts a list of bit numbers, a hex string or a plain number. The list [0, 63] gives
// 0x8000000000000001, which a JSON number could not carry exactly, since a double has only 53
// significant bits. The shift starts from 1ull so that bits above 31 survive.
std::uint64_t Attrs(const value& part) {
  if (!Has(part, "attrs")) return 0;
  const value& a = part.get("attrs");
  if (a.is<picojson::array>()) {
    std::uint64_t v = 0;
    for (const value& bit : a.get<picojson::array>()) v |= 1ull << static_cast<int>(bit.get<double>());
    return v;
  }
  if (a.is<std::string>()) return std::stoull(a.get<std::string>(), nullptr, 16);
  return static_cast<std::uint64_t>(a.get<double>());
}

// Offset and length are in bytes; Expect converts from the description's units before filling them
// in.
struct Extent {
  int disk;
  std::uint64_t offset, length;
};

// A disk of -1 marks a volume placed by extents, and the test branches on that. Such a volume
// keeps hiddenSectors at 0. The desc pointer refers into the parsed description and does not own
// it.
struct ExpectedVolume {
  const value* desc = nullptr;
  int disk = -1, partition = 0;  // partition volumes
  std::string gptUuid;           // GPT partition volumes
  std::uint64_t hiddenSectors = 0;
  std::uint32_t sectorSize = 512;
  std::vector<Extent> extents;
};

// The slot is the entry's number in the partition table, while windowsNumber counts only
// partitions that are not containers and is 0 for a container. Start and size are in bytes.
struct ExpectedPartition {
  int slot = 0, windowsNumber = 0;
  std::uint64_t start = 0, size = 0, attrs = 0;
  std::string type, uuid, name;
  bool active = false;
};

struct ExpectedDisk {
  const value* desc = nullptr;
  int number = 0;
  std::uint64_t size = 0;
  std::uint32_t sectorSize = 512;
  std::string table;
  std::vector<ExpectedPartition> partitions;
};

struct Expected {
  std::vector<ExpectedDisk> disks;
  std::vector<ExpectedVolume> volumes;  // in the order device numbers follow: disks, partitions, then the rest
};

// Works out disks, partitions and volumes from the description alone, without looking at the built
// profile. The result keeps pointers into the description, so the caller must keep that value
// alive and unchanged as long as it uses the result.
Expected Expect(const value& description) {
  Expected e;
  const picojson::array& disks = List(description, "disks");
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const value& d = disks[i];
    ExpectedDisk disk;
    disk.desc = &d;
    // A disk without a number takes its position in the list, so later lookups go by number and
    // not by index.
    disk.number = static_cast<int>(Number(d, "number", static_cast<std::int64_t>(i)));
    disk.sectorSize = static_cast<std::uint32_t>(Number(d, "sector_size", 512));
    disk.size = Size(d.get("size"), disk.sectorSize);
    disk.table = Text(d, "table", "raw");
    std::vector<std::pair<const value*, bool>> parts;  // (partition, logical)
    // Primary entries are collected before any logical one, even if the extended partition is
    // listed in the middle. CheckTable compares entries by position and relies on this order.
    for (const value& p : List(d, "partitions")) {
      parts.push_back({&p, false});
    }
    for (const value& p : List(d, "partitions")) {
      for (const value& q : List(p, "logical")) parts.push_back({&q, true});
    }
    // Logical partitions start at slot 5 however many primaries there are. A primary, an extended
    // partition and two logicals get slots 1, 2, 5, 6 and Windows numbers 1, 0, 2, 3.
    int primarySlot = 0, logicalSlot = 4, number = 0;
    std::vector<std::pair<int, const value*>> volumes;
    for (auto [p, logical] : parts) {
      ExpectedPartition ep;
      ep.slot = logical ? ++logicalSlot : ++primarySlot;
      ep.start = Size(p->get("start"), disk.sectorSize);
      ep.size = Size(p->get("size"), disk.sectorSize);
      if (disk.table == "gpt") {
        ep.type = GptType(Text(*p, "type"));
        ep.uuid = Upper(Text(*p, "uuid"));
        ep.name = Text(*p, "name");
        ep.attrs = Attrs(*p);
      } else {
        ep.type = MbrType(p->get("type"));
        ep.active = Has(*p, "active") && p->get("active").get<bool>();
      }
      // 05, 0f and 85 are the MBR types of extended partitions, which only hold logical ones and
      // so use up no Windows number. GPT types are GUIDs and are excluded by the table check.
      bool container = disk.table == "mbr" && (ep.type == "05" || ep.type == "0f" || ep.type == "85");
      ep.windowsNumber = container ? 0 : ++number;
      disk.partitions.push_back(ep);
      if (Has(*p, "volume")) {
        ExpectedVolume v;
        v.desc = &p->get("volume");
        v.disk = disk.number;
        v.partition = ep.windowsNumber;
        v.gptUuid = ep.uuid;
        v.sectorSize = static_cast<std::uint32_t>(Number(*v.desc, "sector_size", disk.sectorSize));
        // Counted in the volume's own sector size, which may differ from the disk's: a start of
        // 1048576 gives 2048 with 512-byte sectors and 256 with 4096-byte ones.
        v.hiddenSectors = ep.start / v.sectorSize;
        v.extents = {{disk.number, ep.start, ep.size}};
        // Partition volumes are appended while the disks are walked, ahead of the volumes placed
        // by extents below; the test derives the device number from this position.
        e.volumes.push_back(v);
      }
    }
    e.disks.push_back(disk);
  }
  // Used only after the disk loop is done, because the returned reference points into e.disks and
  // another push_back could move the elements. An extent naming an unknown disk throws.
  auto diskOf = [&e](int number) -> const ExpectedDisk& {
    for (const ExpectedDisk& d : e.disks) {
      if (d.number == number) return d;
    }
    throw std::runtime_error("no disk " + std::to_string(number));
  };
  for (const value& v : List(description, "volumes")) {
    ExpectedVolume ev;
    ev.desc = &v;
    for (const value& x : List(v, "extents")) {
      const ExpectedDisk& d = diskOf(static_cast<int>(Number(x, "disk")));
      std::uint64_t offset = Size(x.get("offset"), d.sectorSize), length = Size(x.get("length"), d.sectorSize);
      // Without a stride the repeats lie back to back. With offset 1MiB, length 64KiB, stride
      // 128KiB and repeat 3, the extents start at 1048576, 1179648 and 1310720, each 65536 long.
      std::uint64_t stride = Has(x, "stride") ? Size(x.get("stride"), d.sectorSize) : length;
      for (std::int64_t k = 0; k < Number(x, "repeat", 1); ++k) ev.extents.push_back({d.number, offset + k * stride, length});
      ev.sectorSize = d.sectorSize;
    }
    e.volumes.push_back(ev);
  }
  return e;
}

std::string ReadAt(const fs::path& path, std::uint64_t offset, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  // Cutting the string to what was really read makes a range past the end of the file come out
  // short, so it fails the comparison instead of passing as zeros.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Works from the highest byte down, so the bytes 3F 00 give 63. The caller must make sure that at
// + width stays within bytes.
std::uint64_t LittleEndian(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Called only for disks that should have a table. The parsed table t is compared with the
// description, and flat is needed just for the second reading by sgdisk.
void CheckTable(const ExpectedDisk& disk, const tools::Table& t, const fs::path& flat) {
  const std::string& d = Text(*disk.desc, "disk_id");
  EXPECT_EQ(t.label, disk.table == "gpt" ? "gpt" : "dos");
  // An id or uuid the description leaves out is not compared, as there is nothing to hold it
  // against.
  if (!d.empty()) {
    EXPECT_EQ(Lower(t.id), Lower(d));
  }
  EXPECT_EQ(t.sectorSize, disk.sectorSize);
  if (disk.table == "gpt") {
    // Windows' usable range: right after the 16 KiB entry array, up to the backup array.
    std::uint64_t arraySectors = 16384 / disk.sectorSize;
    // Sector 0 is the protective MBR and sector 1 the header, so the first usable sector is 34
    // with 512-byte sectors (32 for the array) and 6 with 4096-byte ones (4 for the array).
    EXPECT_EQ(t.firstLba, 2 + arraySectors);
    // The backup header takes the last sector and the backup array lies just before it. On a disk
    // of N 512-byte sectors the last usable one is therefore N - 34.
    EXPECT_EQ(t.lastLba, disk.size / disk.sectorSize - 2 - arraySectors);
  }
  // Has to be fatal, since the loop indexes both lists with the same i. It leaves only this
  // function; the test goes on with the disk's other checks.
  ASSERT_EQ(t.entries.size(), disk.partitions.size());
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    const tools::TableEntry& got = t.entries[i];
    const ExpectedPartition& want = disk.partitions[i];
    SCOPED_TRACE("partition slot " + std::to_string(want.slot));
    EXPECT_EQ(got.slot, want.slot);
    EXPECT_EQ(got.start * disk.sectorSize, want.start);
    EXPECT_EQ(got.sectors * disk.sectorSize, want.size);
    EXPECT_EQ(got.type, want.type);
    if (disk.table == "gpt") {
      if (!want.uuid.empty()) {
        EXPECT_EQ(got.uuid, want.uuid);
      }
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.attrs, want.attrs);
      // sgdisk takes an image file to have 512-byte sectors, so tables with larger sectors get no
      // second reading.
      if (disk.sectorSize == 512) {
        tools::SgdiskEntry s = tools::SgdiskInfo(flat, want.slot);
        EXPECT_EQ(s.typeGuid, want.type);
        // Compared with the first tool's answer and not the description's, so the two tools must
        // agree even where the description gives no uuid.
        EXPECT_EQ(s.uniqueGuid, got.uuid);
        EXPECT_EQ(s.firstSector * disk.sectorSize, want.start);
        // The last sector is inclusive, hence the + 1: sectors 2048 to 4095 end at byte 4096 * 512
        // = 2097152.
        EXPECT_EQ((s.lastSector + 1) * disk.sectorSize, want.start + want.size);
        EXPECT_EQ(s.attrs, want.attrs);
        EXPECT_EQ(s.name, want.name);
      }
    } else {
      EXPECT_EQ(got.bootable, want.active);
    }
  }
}

// Checks each listed file twice: as read out of the NTFS image, against the description, and in
// the files root, against the image's content.
void CheckFiles(const ExpectedVolume& v, const fs::path& image, const fs::path& filesRoot) {
  for (const value& f : List(*v.desc, "files")) {
    std::string path = Text(f, "path");
    SCOPED_TRACE(path);
    // A trailing backslash marks a folder. It has no content to read, so it is looked up only in
    // the files root.
    bool folder = !path.empty() && path.back() == '\\';
    std::string unixPath = path;
    // Paths must not begin with a backslash: once turned into a slash it would make the path
    // absolute, and the / operator would then drop filesRoot.
    for (char& c : unixPath) c = c == '\\' ? '/' : c;
    if (folder) {
      EXPECT_TRUE(fs::is_directory(filesRoot / unixPath));
      continue;
    }
    std::optional<std::string> content = tools::NtfsCat(image, unixPath);
    // Fatal because the lines below dereference content; the remaining files of this volume are
    // then not looked at.
    ASSERT_TRUE(content.has_value()) << "ntfscat cannot read it";
    if (Has(f, "text")) {
      EXPECT_EQ(*content, Text(f, "text"));
    }
    if (Has(f, "hex")) {
      EXPECT_EQ(*content, Unhex(Text(f, "hex")));
    }
    // An entry may give only a size, and then just the length is held against the description. The
    // sector size of 1 is a filler for a size in bytes.
    if (Has(f, "size")) {
      EXPECT_EQ(content->size(), Size(f.get("size"), 1));
    }
    EXPECT_EQ(testbed::ReadAll(filesRoot / unixPath), *content) << "the files root holds the same tree";
  }
}

class ReadyMachineTest : public ::testing::TestWithParam<std::string> {};

// Builds the machine in a temporary root and checks the disks first, keeping each flattened image
// in flats, because the volume half probes those images again at each volume's first extent.
TEST_P(ReadyMachineTest, ImagesReadByIndependentToolsAsDescribed) {
  testbed::TempMachineRoot root;
  testbed::InstallReadyMachine(GetParam(), root.path());
  // Has to live to the end of the test, since the expected disks and volumes point into it.
  const value description = ReadJson(testbed::ReadyMachineDescription(GetParam()));
  const value profile = ReadJson(root.path() / "machine_profile.json");
  ASSERT_TRUE(Has(profile, "storage"));
  const value& storage = profile.get("storage");
  const Expected expected = Expect(description);
  testbed::TempDir flatDir("flat");

  std::map<int, fs::path> flats;
  std::map<int, tools::Table> tables;
  const picojson::array& disks = List(storage, "disks");
  ASSERT_EQ(disks.size(), expected.disks.size());
  for (const ExpectedDisk& disk : expected.disks) {
    SCOPED_TRACE("disk " + std::to_string(disk.number));
    const value* entry = nullptr;
    for (const value& d : disks) {
      // The fallback of -1 keeps an entry without a number from passing as disk 0.
      if (Number(d, "number", -1) == disk.number) entry = &d;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Number(*entry, "sector_size"), disk.sectorSize);
    EXPECT_EQ(Number(*entry, "media_type"), Number(*disk.desc, "media_type", 12));
    const fs::path base = root.path() / Text(*entry, "image");
    ASSERT_EQ(fs::file_size(base), disk.size);

    const fs::path flat = flatDir.path() / ("disk" + std::to_string(disk.number) + ".img");
    testbed::FlattenDisk(root.path(), disk.number, flat);
    ASSERT_EQ(fs::file_size(flat), disk.size);
    flats[disk.number] = flat;

    std::optional<tools::Table> table;
    // Disks with other sector sizes go through fdisk, which is told the size; it cannot be seen
    // from a plain image file.
    if (disk.sectorSize == 512) {
      table = tools::SfdiskTable(flat);
      if (disk.table == "gpt") {
        EXPECT_NE(tools::SgdiskVerify(flat).find("No problems found"), std::string::npos) << tools::SgdiskVerify(flat);
      }
    } else {
      table = tools::FdiskGptTable(flat, disk.sectorSize);
    }
    if (disk.table == "raw") {
      // A raw disk must not look partitioned to the tool, whatever bytes the description puts on
      // it.
      EXPECT_FALSE(table.has_value());
    } else {
      ASSERT_TRUE(table.has_value());
      CheckTable(disk, *table, flat);
      tables[disk.number] = *table;
    }
    for (const value& b : List(*disk.desc, "bytes")) {
      std::string want = Has(b, "hex") ? Unhex(Text(b, "hex")) : Text(b, "text");
      // The position is given as a disk sector plus a byte within it: sector 2, byte 16 on a
      // 512-byte disk is offset 1040.
      EXPECT_EQ(ReadAt(flat, Number(b, "sector") * disk.sectorSize + Number(b, "byte"), want.size()), want);
    }
  }

  const picojson::array& volumes = List(storage, "volumes");
  ASSERT_EQ(volumes.size(), expected.volumes.size());
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    // Device numbers follow disk and partition order, the volumes placed by extents after them.
    const value& v = volumes[i];
    const ExpectedVolume& want = expected.volumes[i];
    SCOPED_TRACE("volume " + Text(v, "guid"));
    EXPECT_EQ(Number(v, "device_number"), static_cast<std::int64_t>(i + 1));
    if (want.disk >= 0) {
      ASSERT_TRUE(Has(v, "partition"));
      EXPECT_EQ(Number(v.get("partition"), "disk", -1), want.disk);
      EXPECT_EQ(Number(v.get("partition"), "number"), want.partition);
      // A GPT volume's guid has to be the partition's own uuid in lower case and braces. MBR
      // volumes, and partitions without a given uuid, skip this.
      if (!want.gptUuid.empty()) {
        EXPECT_EQ(Text(v, "guid"), "{" + Lower(want.gptUuid) + "}");
      }
    } else {
      const picojson::array& extents = List(v, "extents");
      ASSERT_EQ(extents.size(), want.extents.size());
      for (std::size_t k = 0; k < extents.size(); ++k) {
        EXPECT_EQ(Number(extents[k], "disk"), want.extents[k].disk);
        EXPECT_EQ(static_cast<std::uint64_t>(Number(extents[k], "offset")), want.extents[k].offset);
        EXPECT_EQ(static_cast<std::uint64_t>(Number(extents[k], "length")), want.extents[k].length);
      }
      if (Has(*want.desc, "guid")) {
        EXPECT_EQ(Text(v, "guid"), "{" + Lower(Text(*want.desc, "guid")) + "}");
      }
    }
    // Comparing the serialized text covers the order of the mounts too, and a description without
    // mounts requires an empty list in the profile, not a missing one.
    EXPECT_EQ(v.get("mounts").serialize(), Has(*want.desc, "mounts") ? want.desc->get("mounts").serialize() : "[]");
    // The defaults differ on purpose of the check: a description that is silent means true, but a
    // profile that is silent counts as false, so the profile has to write the flag out.
    EXPECT_EQ(Has(v, "enumerated") && v.get("enumerated").get<bool>(),
              !Has(*want.desc, "enumerated") || want.desc->get("enumerated").get<bool>());

    const fs::path image = root.path() / Text(v, "image");
    // The volume file holds the extents joined together, so its size is the sum of their lengths,
    // without the gaps a stride leaves.
    std::uint64_t size = 0;
    for (const Extent& x : want.extents) size += x.length;
    ASSERT_EQ(fs::file_size(image), size);

    // blkid on the volume file, and at the volume's first extent in its flattened disk.
    const std::string fsName = Text(*want.desc, "fs", "ntfs");
    std::map<std::string, std::string> probe = tools::Blkid(image);
    // Looking up a key blkid did not report yields an empty string, which is just what a volume
    // without a file system should give.
    EXPECT_EQ(probe["TYPE"], fsName == "ntfs" ? "ntfs" : fsName == "fat32" ? "vfat" : "");
    if (fsName == "none") continue;
    EXPECT_EQ(probe["LABEL"], Text(*want.desc, "label"));
    if (Has(*want.desc, "serial")) {
      std::string serial = Upper(Text(*want.desc, "serial"));
      // blkid writes a FAT serial as two groups of four digits, so "1234ABCD" is expected as
      // "1234-ABCD"; an NTFS serial has no dash.
      EXPECT_EQ(probe["UUID"], fsName == "ntfs" ? serial : serial.substr(0, 4) + "-" + serial.substr(4));
    }
    // Finding the same UUID inside the flattened disk shows that the volume really begins where
    // its first extent says.
    EXPECT_EQ(tools::Blkid(flats[want.extents[0].disk], want.extents[0].offset)["UUID"], probe["UUID"]);

    // The boot sector a partition would carry: 255 heads, 63 sectors a track, the partition's start.
    const std::string boot = ReadAt(image, 0, 512);
    EXPECT_EQ(LittleEndian(boot, 0x18, 2), 63u);
    EXPECT_EQ(LittleEndian(boot, 0x1A, 2), 255u);
    EXPECT_EQ(LittleEndian(boot, 0x1C, 4), want.hiddenSectors);
    if (fsName != "ntfs") continue;

    tools::NtfsInfo info = tools::Ntfsinfo(image);
    std::uint32_t cluster = Has(*want.desc, "cluster_size") ? static_cast<std::uint32_t>(Size(want.desc->get("cluster_size"), 1)) : 4096;
    EXPECT_EQ(info.sectorSize, want.sectorSize);
    EXPECT_EQ(info.clusterSize, cluster);
    // The last sector holds the boot sector's copy and lies outside the clusters.
    EXPECT_EQ(info.clusters, (size - want.sectorSize) / cluster);
    EXPECT_EQ(info.label, Text(*want.desc, "label"));
    std::map<std::string, std::string> fsntfs = tools::Fsntfsinfo(image);
    EXPECT_EQ(fsntfs["Bytes per sector"], std::to_string(want.sectorSize));
    // fsntfsinfo leaves out leading zeros, blkid gives all 16 digits.
    EXPECT_EQ(std::stoull(fsntfs["Serial number"], nullptr, 16), std::stoull(probe["UUID"], nullptr, 16));

    fs::path filesRoot;
    if (Has(v, "files_root")) {
      filesRoot = root.path() / Text(v, "files_root");
    } else {
      for (const value& m : List(v, "mounts")) {
        const std::string& mount = m.get<std::string>();
        // A mount of three characters is a drive root such as "C:\", which maps to drives/c.
        // Longer folder mounts are passed over, and the first drive letter wins.
        if (mount.size() == 3 && filesRoot.empty()) filesRoot = root.path() / "drives" / Lower(mount.substr(0, 1));
      }
    }
    // A volume without files has its (empty) files root as well, so files can be written onto it.
    if (!filesRoot.empty()) {
      EXPECT_TRUE(fs::is_directory(filesRoot)) << filesRoot;
    }
    if (!List(*want.desc, "files").empty()) {
      ASSERT_FALSE(filesRoot.empty());
      CheckFiles(want, image, filesRoot);
    }
  }
}

// gtest accepts only letters, digits and underscores here, so "a-b" becomes "a_b". Machine names
// must still differ after this, as duplicate test names are rejected.
std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyMachineTest, ::testing::ValuesIn(testbed::ReadyMachineNames()), TestName);

}  // namespace
