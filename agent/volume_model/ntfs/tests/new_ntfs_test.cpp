/*
 * Compares the NTFS reader with independent tools working on the same image, and feeds it damaged
 * records. NtfsVolume installs a fixture volume, changes its image or its profile, and hands out
 * the device path of a new shadow copy; changes come first, then the copy, then the reader.
 * Records reach the reader either through a window over the $MFT's extents or through the
 * file-record control, and many tests make one of the two fail to see the other serve or refuse.
 * The last tests decode runs and count bits without any volume.
 */
#include "agent/volume_model/ntfs/new_ntfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <picojson.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "agent/volume_model/ntfs/ntfs_records.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/ntfs_fixtures/ntfs_check.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/ntfs_fixtures/ntfs_oracle.h"
#include "testbed/process/run_command.h"
#include "winsim/json/json_parse.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/shadow_copies.h"

namespace {

// Reads the image file itself, not the simulated device, so faults set in the profile do not show
// here. A short read fails the test but still returns the string, with zeros where nothing was
// read.
std::string ReadImage(const std::filesystem::path& image, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::pread(fd, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  ::close(fd);
  return out;
}

// Opens without creating or truncating, so the image must exist and bytes around the written range
// stay. Callers write before they take the snapshot that the reader is to see.
void WriteImage(const std::filesystem::path& image, std::uint64_t offset, const std::string& bytes) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Two lower-case digits for each byte, high half first, as the profile's patches want them. The
// loop variable is unsigned, so a byte such as 0xf9 gives indexes 15 and 9 and not a negative one.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A fixture volume on a machine root of its own; the reader reads a shadow copy of it.
class NtfsVolume {
 public:
  // root_ is declared before fixture_, so its path exists when the fixture is installed into it.
  // The manifest is keyed by full path, such as "/big.bin".
  explicit NtfsVolume(const std::string& fixture) : fixture_(testbed::InstallNtfsFixture(fixture, root_.path())) {
    for (const testbed::ManifestEntry& e : testbed::NtfsManifest(fixture_.image)) manifest_[e.path] = e;
  }

  // Sets members of the volume's "faults" in the profile (the shadow copies made afterwards share them).
  void SetFaults(const std::string& json) {
    picojson::value profile, faults;
    ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), profile), "");
    ASSERT_EQ(winsim::json::Parse(json, faults), "");
    // The parsed object replaces the whole "faults" value of each volume in the profile, so a
    // second call drops what the first one set.
    for (picojson::value& v :
         profile.get<picojson::object>()["storage"].get<picojson::object>()["volumes"].get<picojson::array>())
      v.get<picojson::object>()["faults"] = faults;
    ASSERT_EQ(winsim::profile::Replace(profile.serialize()), 0u);
  }

  // A new shadow copy's device path.
  std::wstring Snapshot() {
    // Uses EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
    // value. Each call makes another copy, and copyImage() then refers to the newest one.
    winsim::storage::ShadowCopy copy;
    EXPECT_EQ(winsim::storage::CreateShadowCopy(fixture_.volumeName, &copy), 0u);
    copyImage_ = copy.image;
    return L"\\\\?\\GLOBALROOT" + copy.DevicePath();
  }

  // Throws on an unknown path, so a misspelt name ends the test at once instead of testing record
  // 0. The reference stays good as long as the volume, because the map is not changed after
  // construction.
  const testbed::ManifestEntry& File(const std::string& path) {
    auto it = manifest_.find(path);
    if (it == manifest_.end()) throw std::runtime_error("no " + path + " in the manifest");
    return it->second;
  }
  // The offset is worked out on the fixture's image; the tests use it both for writing to that
  // image and for placing patches on reads of the copies.
  std::uint64_t Offset(std::uint64_t record) const { return testbed::RecordImageOffset(fixture_.image, record); }
  const testbed::NtfsFixture& fixture() const { return fixture_; }
  const std::filesystem::path& copyImage() const { return copyImage_; }

 private:
  // The root must outlive the fixture inside it, so it is the first member and is destroyed last.
  testbed::TempMachineRoot root_;
  testbed::NtfsFixture fixture_;
  std::filesystem::path copyImage_;
  std::map<std::string, testbed::ManifestEntry> manifest_;
};

class NtfsFixtureTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Built here rather than as plain members so that the order is fixed: volume first, then log.
    // Destruction runs the other way round.
    volume_.emplace(GetParam());
    log_.emplace();  // after the volume's machine root
  }
  std::optional<NtfsVolume> volume_;
  std::optional<testbed::LogCapture> log_;
};

TEST_P(NtfsFixtureTest, EveryRecordAgreesWithLibfsntfs) {
  NtfsVolume& volume = *volume_;
  // LSNs of our choosing (the tools leave them at 0), so that the comparison sees them.
  const std::uint64_t big = volume.File("/big.bin").record;
  // The LSN is the 64-bit field at offset 8 of a record, which the last check of this test reads
  // back. The patches go in before the snapshot is taken.
  testbed::PatchRecordLsn(volume.fixture().image, big, 0x0000123456789abcull);
  testbed::PatchRecordLsn(volume.fixture().image, volume.File("/streams.bin").record, 77);
  // Record 5 is the volume's root folder; the value is the largest positive signed 64-bit number.
  testbed::PatchRecordLsn(volume.fixture().image, 5, 0x7fffffffffffffffull);
  const std::wstring device = volume.Snapshot();
  const testbed::NtfsCheck check = testbed::CheckReaderAgainstLibfsntfs(device, volume.copyImage());
  EXPECT_GE(check.records, 64u + 38u);
  // All mismatches are joined, so that one failing run shows the full list.
  std::string all;
  for (const std::string& m : check.mismatches) all += m + "\n";
  EXPECT_TRUE(check.mismatches.empty()) << all;
  // Reads one of the patched values back directly. Without this, a comparison in which neither
  // side saw the LSNs would pass as well.
  newNTFS reader(device);
  ASSERT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(big), false), 1);
  EXPECT_EQ(ntfs::Le<std::uint64_t>(reader.currentRecord() + 8), 0x0000123456789abcull);
}

TEST_P(NtfsFixtureTest, VolumeDataAgreesWithFsntfsinfo) {
  NtfsVolume& volume = *volume_;
  newNTFS reader(volume.Snapshot());
  // A label missing from the tool's output gives an empty string from the map, which equals no
  // number, so the comparison fails.
  std::map<std::string, std::string> info = testbed::disk_tools::Fsntfsinfo(volume.fixture().image);
  const NtfsVolumeData& data = reader.volumeData();
  EXPECT_EQ(std::to_string(data.BytesPerSector), info["Bytes per sector"]);
  EXPECT_EQ(std::to_string(data.BytesPerCluster), info["Cluster block size"]);
  EXPECT_EQ(std::to_string(data.BytesPerFileRecordSegment), info["MFT entry size"]);
  testbed::CommandResult mft = testbed::RunProgram({"fsntfsinfo", "-E", "0", volume.fixture().image.string()});
  const std::size_t at = mft.out.find("Data size");
  ASSERT_NE(at, std::string::npos) << mft.out;
  EXPECT_EQ(static_cast<std::uint64_t>(data.MftValidDataLength), std::stoull(mft.out.substr(mft.out.find(": ", at) + 2)));
  // Only the valid part of the $MFT counts: 262144 valid bytes with records of 1024 make 256
  // records.
  EXPECT_EQ(reader.recordCount(), static_cast<std::uint64_t>(data.MftValidDataLength) / data.BytesPerFileRecordSegment);
  // The limit on attributes follows from the record size: 1024 / 32 = 32.
  EXPECT_EQ(reader.attributeLimit(), data.BytesPerFileRecordSegment / 32);
  // Adding the block size less one before dividing counts a last, partly filled block as a whole
  // one.
  EXPECT_EQ(reader.blockCount(), (reader.totalSectors() * data.BytesPerSector + kTransferBlockSize - 1) / kTransferBlockSize);
  EXPECT_TRUE(reader.hasMftExtents());
}

TEST_P(NtfsFixtureTest, TheKitsFilesAsTheReaderSeesThem) {
  NtfsVolume& volume = *volume_;
  newNTFS reader(volume.Snapshot());
  const std::uint32_t cluster = reader.volumeData().BytesPerCluster;
  std::u16string name;

  // 300 KiB of data clusters; a resident file has none.
  const testbed::ManifestEntry& big = volume.File("/big.bin");
  ASSERT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(big.record), false), 1);
  // GetClusterCount works on the record that is current in the reader, so each call follows a
  // parse of the file it is asked about.
  std::uint64_t metadata = 0, data = 0;
  GetClusterCount(reader, &metadata, &data);
  // 307200 bytes are exactly 75 clusters of 4096, but 4.7 clusters of 65536, rounded up to 5.
  EXPECT_EQ(data, (300u * 1024 + cluster - 1) / cluster);
  EXPECT_EQ(data, big.clusters);
  ASSERT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(volume.File("/small.txt").record), false), 1);
  GetClusterCount(reader, &metadata, &data);
  // data still held the count of big.bin, so the 0 also shows that the function sets its results
  // and does not add to them.
  EXPECT_EQ(data, 0u);
  for (const char* path : {"/a.tmp", "/$foo", "/Users/Default/NTUSER.DAT", "/Users/Default/NTUSER.DAT.LOG1",
                           "/Windows/x.TxR.blf"}) {
    ASSERT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(volume.File(path).record), false), 1) << path;
    ASSERT_TRUE(GetFileNameForRecord(reader, &name)) << path;
    // The part after the last slash, widened character by character; that works because these
    // names are plain ASCII.
    const std::string expected = std::string(path).substr(std::string(path).rfind('/') + 1);
    EXPECT_EQ(name, std::u16string(expected.begin(), expected.end()));
  }

  // 30 names make the folder's index leave a 1024-byte record; libfsntfs says where it did.
  const std::uint64_t many = volume.File("/Many").record;
  ASSERT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(many), false), 1);
  EXPECT_EQ(reader.indexFlag() == 1, testbed::LibfsntfsImage(volume.fixture().image).Record(many).indexAllocation);
  // With larger records the names may still fit into the record itself, so the flag is pinned only
  // for 1024 bytes.
  if (reader.recordSize() == 1024) {
    EXPECT_EQ(reader.indexFlag(), 1);
  }

  // 40 named streams: an attribute list out of the record, its name in an extension record.
  const std::int64_t streams = static_cast<std::int64_t>(volume.File("/streams.bin").record);
  ASSERT_EQ(reader.ParseMftRecord(streams, false), 1);
  EXPECT_FALSE(reader.hasFileName());
  EXPECT_FALSE(reader.attributeListRuns().empty());
  ASSERT_FALSE(reader.extensionEntries().empty());
  const std::size_t entries = reader.extensionEntries().size();
  // Taken now, because the entries belong to the record that is current and change with the next
  // parse.
  const std::int64_t extension = static_cast<std::int64_t>(reader.extensionEntries().front().RecordNumber());
  ASSERT_TRUE(GetFileNameForRecord(reader, &name));
  EXPECT_EQ(name, u"streams.bin");
  EXPECT_EQ(reader.currentRecordNumber(), streams);
  EXPECT_EQ(reader.extensionEntries().size(), entries);  // the base record is current again

  // Starting from an extension record, the lookup must leave that same record current afterwards,
  // its base reference included, and not the base record.
  ASSERT_EQ(reader.ParseMftRecord(extension, false), 1);
  EXPECT_EQ(reader.currentBaseRecord(), static_cast<std::uint64_t>(streams));
  ASSERT_TRUE(GetFileNameForRecord(reader, &name));
  EXPECT_EQ(name, u"streams.bin");
  EXPECT_EQ(reader.currentRecordNumber(), extension);
  EXPECT_EQ(reader.currentBaseRecord(), static_cast<std::uint64_t>(streams));

  // The file's clusters over its extension records, marked in a bitmap of the volume's clusters.
  ASSERT_EQ(reader.ParseMftRecord(streams, false), 1);
  // The bitmap's size is given in bytes, so the cluster count is rounded up: 1001 clusters need
  // 126 bytes.
  CChunkBitmap metadataBits(static_cast<std::int64_t>((reader.clusterCount() + 7) / 8), false);
  CChunkBitmap dataBits(static_cast<std::int64_t>((reader.clusterCount() + 7) / 8), false);
  // Starts at the base record that is current and follows its extension records, setting bits and
  // adding up clusters at the same time.
  SolveVolumeBitmap(&metadataBits, &dataBits, &metadata, &data, reader);
  EXPECT_EQ(data, volume.File("/streams.bin").clusters);
  EXPECT_GT(data, 0u);
  // As many bits set as clusters counted means that no cluster was counted twice or fell outside
  // the bitmap.
  EXPECT_EQ(static_cast<std::uint64_t>(dataBits.Count()), data);
  EXPECT_GE(metadata, 1u);  // the attribute list's own clusters
  EXPECT_EQ(static_cast<std::uint64_t>(metadataBits.Count()), metadata);
}

// What `ntfsinfo -v -i N` shows of record N's own attributes: the runs of its $DATA attributes and of
// its other non-resident ones, and its attribute list's entries that name other records.
struct NtfsinfoRecord {
  // Multisets, because the order of the runs does not matter here while a run that appears twice
  // must still count twice.
  std::multiset<std::pair<std::int64_t, std::int64_t>> dataRuns, metadataRuns;  // {LCN, clusters}
  std::size_t extensionEntries = 0;
};

// Reads the tool's text line by line with three pieces of state: the type of the attribute being
// dumped, whether that attribute lies in the asked record, and whether the lines are now rows of a
// run list.
NtfsinfoRecord Ntfsinfo(const std::filesystem::path& image, std::uint64_t record) {
  NtfsinfoRecord out;
  testbed::CommandResult r = testbed::RunProgram({"ntfsinfo", "-v", "-i", std::to_string(record), image.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::uint32_t type = 0;
  bool own = false, runs = false;
  // The space at the end keeps record 3 from matching a line about record 35.
  const std::string from = "from mft record " + std::to_string(record) + " ";
  while (std::getline(lines, line)) {
    if (line.rfind("Dumping attribute ", 0) == 0 && line.find(" (0x") != std::string::npos) {
      // Skips the space and the bracket, so the number starts at its 0x; stoul takes that prefix
      // in base 16 and stops at the closing bracket.
      type = static_cast<std::uint32_t>(std::stoul(line.substr(line.find(" (0x") + 2), nullptr, 16));
      // The dump also covers attributes that lie in extension records. The reader's lists hold
      // only what is in the current record, so those are passed over.
      own = line.find(from) != std::string::npos;
      runs = false;
      continue;
    }
    if (line.find("Runlist:") != std::string::npos) {
      runs = true;
      continue;
    }
    if (own && line.find("MFT reference:") != std::string::npos) {
      runs = false;
      // An entry that names the record itself describes an attribute kept in place; only entries
      // leading elsewhere are counted.
      if (std::stoull(line.substr(line.find(':') + 1)) != record) ++out.extensionEntries;
      continue;
    }
    if (runs && own) {
      std::istringstream row(line);
      std::string vcn, lcn, length;
      // A run list has no end line: the first row without three columns, or whose first column is
      // not a hexadecimal VCN, closes it.
      if (!(row >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) {
        runs = false;
        continue;
      }
      if (lcn.rfind("0x", 0) != 0) continue;  // a hole
      // LCN and length are hexadecimal in the table. Type 0x80 is $DATA; runs of the other types
      // count as metadata.
      const auto run = std::make_pair(std::stoll(lcn, nullptr, 16), std::stoll(length, nullptr, 16));
      (type == 0x80 ? out.dataRuns : out.metadataRuns).insert(run);
    }
  }
  return out;
}

TEST_P(NtfsFixtureTest, RunListsAndListEntriesAsNtfsinfoShowsThem) {
  NtfsVolume& volume = *volume_;
  newNTFS reader(volume.Snapshot());
  // The empty path stands for record 0, the $MFT itself, whose number is used without the
  // manifest.
  for (const char* path : {"", "/big.bin", "/streams.bin", "/Many", "/$Secure", "/$Bitmap"}) {
    const std::uint64_t record = std::string(path).empty() ? 0 : volume.File(path).record;
    ASSERT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(record), false), 1) << path;
    const NtfsinfoRecord expected = Ntfsinfo(volume.fixture().image, record);
    std::multiset<std::pair<std::int64_t, std::int64_t>> data, metadata;
    for (const NtfsRun& run : reader.dataRuns()) data.insert({run.lcn, run.clusters});
    for (const NtfsRun& run : reader.metadataRuns()) metadata.insert({run.lcn, run.clusters});
    EXPECT_EQ(data, expected.dataRuns) << "record " << record;
    EXPECT_EQ(metadata, expected.metadataRuns) << "record " << record;
    EXPECT_EQ(reader.extensionEntries().size(), expected.extensionEntries) << "record " << record;
    // Two empty lists would also be equal. These checks make sure that the text parser found
    // something in the files known to have runs, and list entries in the file known to have
    // extension records.
    if (record == 0 || std::string(path) == "/big.bin") {
      EXPECT_FALSE(expected.dataRuns.empty()) << path;
    }
    if (std::string(path) == "/streams.bin") {
      EXPECT_GT(expected.extensionEntries, 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsFixtureTest, ::testing::ValuesIn(testbed::NtfsFixtureNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // GoogleTest allows only letters, digits and underscores in such names,
                           // so "ntfs-c4k" becomes "ntfs_c4k".
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

class NtfsReadPathTest : public ::testing::Test {
 protected:
  NtfsReadPathTest() : volume_("ntfs-c4k") {}
  NtfsVolume volume_;
  testbed::LogCapture log_;  // after the volume's machine root
};

// The counters are checked after each step, so the steps depend on their order: an added read
// anywhere here changes the numbers that follow.
TEST_F(NtfsReadPathTest, WindowAndControl) {
  testbed::LibfsntfsImage oracle(volume_.fixture().image);
  std::int64_t unused = -1;
  // NTFS keeps the first 24 records for itself, so the search for a free one starts after them.
  for (std::uint64_t r = 24; r < oracle.RecordCount(); ++r)
    if (!oracle.Record(r).inUse) {
      unused = static_cast<std::int64_t>(r);
      break;
    }
  ASSERT_GE(unused, 0);
  // Held by pointer so that the reader can be destroyed in the middle of the test; its statistics
  // lines are looked for after that.
  auto owned = std::make_unique<newNTFS>(volume_.Snapshot());
  newNTFS& reader = *owned;

  // A random read with an empty window goes by control and leaves the window alone.
  ASSERT_NE(reader.GetMftRecord(5, false), nullptr);
  EXPECT_EQ(reader.randomReads(), 1u);
  EXPECT_EQ(reader.windowLookups(), 0u);
  // A record not in use by control: the control answers a lower record, so none.
  EXPECT_EQ(reader.GetMftRecord(unused, false), nullptr);
  // A number beyond the last record gives null as well. This is the third read without the window,
  // which the later count of 3 includes.
  EXPECT_EQ(reader.GetMftRecord(static_cast<std::int64_t>(reader.recordCount()) + 1000, false), nullptr);

  // A sequential walk fills the window once and is served from it.
  for (std::int64_t r = 0; r < 16; ++r) ASSERT_NE(reader.GetMftRecord(r, true), nullptr) << r;
  EXPECT_EQ(reader.windowFills(), 1u);
  // Of 16 lookups the first misses and causes the fill, the other 15 are served from it.
  EXPECT_EQ(reader.windowHits(), 15u);
  // Through the window a record not in use gives null although its bytes were read.
  const std::uint64_t hits = reader.windowHits();
  EXPECT_EQ(reader.GetMftRecord(unused, true), nullptr);
  EXPECT_EQ(reader.windowHits(), hits + 1);
  EXPECT_EQ(reader.randomReads(), 3u);
  // A fixed-up record: the stride ends hold the update sequence number again.
  const unsigned char* record = reader.GetMftRecord(0, true);
  ASSERT_NE(record, nullptr);
  // The 16-bit field at offset 4 says where the update sequence array starts. Its first entry is
  // the sequence number; the next two hold the bytes that belong at the ends of the two 512-byte
  // strides, 510 and 1022. With the array at 0x30 they lie at 50 and 52.
  const std::uint16_t usa = ntfs::Le<std::uint16_t>(record + 4);
  EXPECT_EQ(std::memcmp(record + 510, record + usa + 2, 2), 0);
  EXPECT_EQ(std::memcmp(record + 1022, record + usa + 4, 2), 0);
  // Both counters are taken after the last read and before the reader goes away, so they equal
  // what the destructor logs.
  const std::uint64_t reads = reader.recordReads();
  const std::uint64_t lookups = reader.windowLookups();
  owned.reset();
  // hits was taken before the record not in use and record 0 were read through the window, hence 2
  // more. The 3 are the reads made without the window.
  EXPECT_EQ(log_.Count("Statistics of use GetMftRecord: count:" + std::to_string(reads) + ", not seq req:3, good_cached:" +
                       std::to_string(hits + 2)),
            1u)
      << log_.Text();
  EXPECT_EQ(log_.Count("Statistics of buffer usage: count of requist:" + std::to_string(lookups) + ", miss: 1"), 1u);

  // A device without NTFS data gives a reader with zero sizes that reads nothing.
  newNTFS none(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy999");
  EXPECT_EQ(none.recordCount(), 0u);
  EXPECT_EQ(none.clusterCount(), 0u);
  EXPECT_EQ(none.GetMftRecord(5, true), nullptr);
  EXPECT_EQ(none.ParseMftRecord(5, true), 0);
  // Starts as null; a reader without NTFS data returns 0 from this call instead of failing on its
  // zero sizes.
  std::unique_ptr<CChunkBitmap> bitmap;
  EXPECT_EQ(none.LoadMftBitmap(&bitmap), 0);
}

TEST_F(NtfsReadPathTest, DamagedWindowReadsFallBackToTheControl) {
  const std::uint64_t big = volume_.File("/big.bin").record;
  const std::uint64_t small = volume_.File("/small.txt").record;
  const std::uint64_t foo = volume_.File("/$foo").record;
  // Bytes 510 and 511 on disk hold the update sequence number, which the patch below repeats at
  // 1017. The array of three 16-bit entries then fills 1017 to 1022 and still lies inside the
  // record. 1017 is 0x03f9, written low byte first as f903.
  const std::string sound = ReadImage(volume_.fixture().image, volume_.Offset(small), 1024);
  // Record big: signature "XXXX"; small: update-sequence offset 1017 (with the stride ends' update
  // sequence number there, so that the record is whole); $foo: 1018.
  volume_.SetFaults(R"({"ntfs_read_patches": [)"
                    R"({"offset": )" + std::to_string(volume_.Offset(big)) + R"(, "hex": "58585858"},)"
                    R"({"offset": )" + std::to_string(volume_.Offset(small) + 4) + R"(, "hex": "f903"},)"
                    R"({"offset": )" + std::to_string(volume_.Offset(small) + 1017) + R"(, "hex": ")" +
                    Hex(sound.substr(510, 2)) + R"("},)"
                    R"({"offset": )" + std::to_string(volume_.Offset(foo) + 4) + R"(, "hex": "fa03"}]})");
  newNTFS reader(volume_.Snapshot());

  // The window's copy is refused for its signature, and the same call then asks the control, so
  // the parse succeeds.
  EXPECT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(big), true), 1);
  EXPECT_EQ(log_.Count("Incorrect signature of MFT entry: 58585858 for " + std::to_string(big)), 1u) << log_.Text();
  // 46494C45 is "FILE" in ASCII. The pair of lines shows both answers: the bad one from the window
  // and the good one from the control.
  EXPECT_EQ(log_.Count("Correct signature of MFT entry: 46494C45 for " + std::to_string(big)), 1u) << log_.Text();
  // A fallback from the window is not counted as a random read.
  EXPECT_EQ(reader.randomReads(), 0u);

  const unsigned char* record = reader.GetMftRecord(static_cast<std::int64_t>(small), true);
  ASSERT_NE(record, nullptr);
  // 1017 is still accepted and 1018, tried next, is not, so the two records mark the limit from
  // both sides.
  EXPECT_EQ(log_.Count("Fixup array"), 0u);
  EXPECT_EQ(std::memcmp(record + 510, sound.data() + 1019, 2), 0);  // the entries at 1019 and 1021 applied
  EXPECT_EQ(std::memcmp(record + 1022, sound.data() + 1021, 2), 0);

  // This array would fill 1018 to 1023, right up to the record's end, and the reader refuses it
  // and turns to the control.
  record = reader.GetMftRecord(static_cast<std::int64_t>(foo), true);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(log_.Count("Fixup array 1018 out of mft record"), 1u) << log_.Text();
  EXPECT_EQ(ntfs::Le<std::uint16_t>(record + 4), 0x30);  // the control's sound record
}

TEST_F(NtfsReadPathTest, ATornRecordIsNeverTakenAsWhole) {
  const std::uint64_t big = volume_.File("/big.bin").record;
  const std::uint64_t small = volume_.File("/small.txt").record;
  // The end of a record's second sector as an older write left it: the previous update sequence number.
  const auto olderEnd = [this](std::uint64_t record) {
    // Works on the bytes as they are on disk, where each sector still ends with the sequence
    // number and no fix-up has been applied.
    const std::string raw = ReadImage(volume_.fixture().image, volume_.Offset(record), 1024);
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    const std::uint16_t number = ntfs::Le<std::uint16_t>(bytes + ntfs::Le<std::uint16_t>(bytes + 4));
    // The cast brings the result back to 16 bits, so a number of 0 is preceded by 65535.
    const auto previous = static_cast<std::uint16_t>(number - 1);
    return std::string(reinterpret_cast<const char*>(&previous), 2);
  };
  // big: only the window's read is torn, the disk is whole, so the control's record serves.
  volume_.SetFaults(R"({"ntfs_read_patches": [{"offset": )" + std::to_string(volume_.Offset(big) + 1022) +
                    R"(, "hex": ")" + Hex(olderEnd(big)) + R"("}]})");
  // small: torn on the disk, so the file system refuses it too.
  const std::string tornEnd = olderEnd(small);
  WriteImage(volume_.fixture().image, volume_.Offset(small) + 1022, tornEnd);
  newNTFS reader(volume_.Snapshot());

  ASSERT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(big), true), 1);
  const std::string torn = ": a sector does not end with the update sequence number";
  EXPECT_EQ(log_.Count("Torn mft record " + std::to_string(big) + torn), 1u) << log_.Text();
  // Runs are present, so the parse worked on the whole record from the control and not on the torn
  // one.
  EXPECT_FALSE(reader.dataRuns().empty());
  EXPECT_EQ(reader.randomReads(), 0u);

  // Both ways fail for this record: the window's bytes are torn, and the control does not give the
  // record either. The parse returns 0, and the torn line is logged once.
  EXPECT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(small), true), 0);
  EXPECT_EQ(log_.Count("Torn mft record " + std::to_string(small)), 1u) << log_.Text();
  EXPECT_EQ(reader.GetMftRecord(static_cast<std::int64_t>(small), false), nullptr);  // by control alone
}

TEST_F(NtfsReadPathTest, ControlAnswersAndTheirReferences) {
  const std::uint64_t big = volume_.File("/big.bin").record;
  const std::uint64_t small = volume_.File("/small.txt").record;
  // One fault puts sequence numbers into the control's answers, the other makes the control act as
  // if the record of small.txt were not there.
  volume_.SetFaults(R"({"ntfs_reference_sequence": true, "ntfs_hidden_records": [)" + std::to_string(small) + "]}");
  const std::wstring device = volume_.Snapshot();
  {
    volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(device);
    std::uint64_t reference = big;
    // The control's answer is an 8-byte reference, a 4-byte record length and the record itself,
    // 12 + 1024 = 1036 bytes in all.
    std::vector<unsigned char> out(12 + 1024);
    std::uint32_t returned = 0;
    ASSERT_EQ(winsim::DeviceIoControl(handle.get(), winsim::kFsctlGetNtfsFileRecord, &reference, 8, out.data(),
                                      static_cast<std::uint32_t>(out.size()), &returned), 0u);
    EXPECT_EQ(returned, out.size());
    // The low 48 bits of a reference are the record number, the high 16 its sequence number.
    // Comparing the whole value with the number asked for would turn down a good answer.
    EXPECT_EQ(ntfs::Le<std::uint64_t>(out.data()) & ntfs::kRecordNumberMask, big);
    EXPECT_NE(ntfs::Le<std::uint64_t>(out.data()) >> 48, 0u);  // the sequence number rides along
    EXPECT_EQ(ntfs::Le<std::uint32_t>(out.data() + 8), 1024u);
    // 1000 bytes cannot hold the 1036 of the answer. The control reports that instead of handing
    // out a part of the record.
    EXPECT_EQ(winsim::DeviceIoControl(handle.get(), winsim::kFsctlGetNtfsFileRecord, &reference, 8, out.data(), 1000,
                                      &returned), winsim::kErrorInsufficientBuffer);
  }
  newNTFS reader(device);
  // The answer for the asked record is taken on its low 48 bits.
  EXPECT_NE(reader.GetMftRecord(static_cast<std::int64_t>(big), false), nullptr);
  // A record the control does not find answers a lower one: none.
  EXPECT_EQ(reader.GetMftRecord(static_cast<std::int64_t>(small), false), nullptr);
  EXPECT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(small), false), 0);
  // After a failed parse the current record reads as zeros, so data of the record parsed before
  // cannot be taken for this one.
  EXPECT_EQ(std::memcmp(reader.currentRecord(), std::string(1024, '\0').data(), 1024), 0);
  // The window still has it.
  EXPECT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(small), true), 1);
}

TEST_F(NtfsReadPathTest, TheRecordBitmapStreamAndTheControlsBufferRules) {
  const std::wstring device = volume_.Snapshot();
  // 0xB0 is the type of $BITMAP. What ntfscat writes gives the expected size of the stream.
  testbed::CommandResult cat = testbed::RunProgram({"ntfscat", "-a", "0xB0", volume_.fixture().image.string(), "$MFT"});
  const NtfsinfoRecord mft = Ntfsinfo(volume_.fixture().image, 0);
  winsim::StorageHandle stream;
  ASSERT_EQ(winsim::CreateFileW(device + L"\\$MFT::$BITMAP", winsim::kFileReadAttributes, 0, winsim::kOpenExisting,
                                winsim::kFileFlagBackupSemantics, &stream), 0u);
  std::uint64_t size = 0;
  ASSERT_EQ(winsim::GetFileSizeEx(stream, &size), 0u);
  EXPECT_EQ(size, cat.out.size());
  std::int64_t vcn = 0;
  // 32 bytes hold the 16-byte header and one extent, so a stream with more of them would answer
  // "more data".
  unsigned char out[32] = {};
  std::uint32_t returned = 0;
  const winsim::WinError first = winsim::DeviceIoControl(stream, winsim::kFsctlGetRetrievalPointers, &vcn, 8, out, 32, &returned);
  EXPECT_TRUE(first == 0 || first == winsim::kErrorMoreData) << first;
  ASSERT_EQ(ntfs::Le<std::uint32_t>(out), 1u);
  // The query started at VCN 0, so the next VCN is also the length of the first run and can be
  // compared with the cluster count ntfsinfo prints.
  const std::int64_t next = ntfs::Le<std::int64_t>(out + 16);
  EXPECT_EQ(mft.metadataRuns.count({ntfs::Le<std::int64_t>(out + 24), next}), 1u);  // $BITMAP's run, by ntfsinfo
  // Asking from the end of the first run gives end of file, so the stream has just one run.
  vcn = next;
  EXPECT_EQ(winsim::DeviceIoControl(stream, winsim::kFsctlGetRetrievalPointers, &vcn, 8, out, 32, &returned),
            winsim::kErrorHandleEof);
  winsim::CloseHandle(stream);

  volume_loader::CUniqueHandle copy = volume_loader::OpenForReading(device);
  std::vector<unsigned char> record(12 + 1024);
  // Without an input record number the control refuses the call, although the output buffer is
  // large enough.
  EXPECT_EQ(winsim::DeviceIoControl(copy.get(), winsim::kFsctlGetNtfsFileRecord, nullptr, 0, record.data(),
                                    static_cast<std::uint32_t>(record.size()), &returned), winsim::kErrorInvalidParameter);
  // A whole disk is not an NTFS volume, so the same request is an invalid function there.
  volume_loader::CUniqueHandle disk = volume_loader::OpenForReading(L"\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(disk.IsValid());
  std::uint64_t reference = 5;
  EXPECT_EQ(winsim::DeviceIoControl(disk.get(), winsim::kFsctlGetNtfsFileRecord, &reference, 8, record.data(),
                                    static_cast<std::uint32_t>(record.size()), &returned), winsim::kErrorInvalidFunction);
}

TEST_F(NtfsReadPathTest, UnreadableRecordsOfAFileAreLoggedAndTheCurrentRecordRestored) {
  const std::int64_t streams = static_cast<std::int64_t>(volume_.File("/streams.bin").record);
  // -1 means not found, so the checks after the block catch a fixture without suitable extension
  // records.
  std::int64_t named = -1, other = -1;
  std::uint64_t allData = 0, metadata = 0;
  {
    // A reader on the undamaged volume finds the extension record that holds the name (type 0x30)
    // and one that does not, and gives the full cluster count to compare with.
    newNTFS sound(volume_.Snapshot());
    ASSERT_EQ(sound.ParseMftRecord(streams, false), 1);
    for (const NtfsListEntry& e : sound.extensionEntries()) {
      if (named < 0 && e.Type() == 0x30) named = static_cast<std::int64_t>(e.RecordNumber());
    }
    // Runs to the end of the list, so the last record other than the one with the name is kept.
    for (const NtfsListEntry& e : sound.extensionEntries())
      if (static_cast<std::int64_t>(e.RecordNumber()) != named) other = static_cast<std::int64_t>(e.RecordNumber());
    GetClusterCount(sound, &metadata, &allData);
  }
  ASSERT_GE(named, 0);
  ASSERT_GE(other, 0);
  // The record holding the name reads neither through the window nor by control.
  volume_.SetFaults(R"({"ntfs_hidden_records": [)" + std::to_string(named) + R"(], "ntfs_read_patches": [{"offset": )" +
                    std::to_string(volume_.Offset(static_cast<std::uint64_t>(named))) + R"(, "hex": "00000000"}]})");
  newNTFS reader(volume_.Snapshot());
  ASSERT_EQ(reader.ParseMftRecord(streams, false), 1);
  std::uint64_t data = 0;
  GetClusterCount(reader, &metadata, &data);
  EXPECT_EQ(log_.Count("Cannot parse " + std::to_string(named) + " for GetClusterCount"), 1u) << log_.Text();
  // Clusters described by the unreadable record are left out and the others still counted, so the
  // sum can be smaller than on the sound volume but not larger.
  EXPECT_LE(data, allData);

  ASSERT_EQ(reader.ParseMftRecord(streams, false), 1);
  // Starts with text in it, to show that a failed lookup empties the name and does not leave an
  // old one behind.
  std::u16string name = u"stale";
  EXPECT_FALSE(GetFileNameForRecord(reader, &name));
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(log_.Count("Cannot parse2 " + std::to_string(named) + " for GetFileNameForRecord"), 1u);
  // The failure happens while another record is being parsed, yet the base record with its list
  // entries must be current again afterwards.
  EXPECT_EQ(reader.currentRecordNumber(), streams);
  EXPECT_FALSE(reader.extensionEntries().empty());

  // Another extension record: its base has no name of its own, so none is found, and the extension
  // record is current again.
  ASSERT_EQ(reader.ParseMftRecord(other, false), 1);
  EXPECT_FALSE(GetFileNameForRecord(reader, &name));
  EXPECT_EQ(reader.currentRecordNumber(), other);
  EXPECT_EQ(reader.currentBaseRecord(), static_cast<std::uint64_t>(streams));

  // The last check is for a file that does not exist: the call returns false, logs the failed open
  // and leaves the buffer empty.
  std::uint64_t size = 0;
  std::vector<unsigned char> buffer;
  EXPECT_FALSE(reader.ReadFileByExtents(L"$Nothing", L"$DATA", L"", &size, &buffer));
  EXPECT_EQ(log_.Count("Error while calling CreateFile on "), 1u);
  EXPECT_TRUE(buffer.empty());
}

TEST_F(NtfsReadPathTest, RecordBitmapAsNtfscatReadsIt) {
  const std::wstring device = volume_.Snapshot();
  testbed::CommandResult cat = testbed::RunProgram({"ntfscat", "-a", "0xB0", volume_.fixture().image.string(), "$MFT"});
  ASSERT_EQ(cat.exitCode, 0) << cat.err;
  newNTFS reader(device);
  std::unique_ptr<CChunkBitmap> bitmap;
  ASSERT_EQ(reader.LoadMftBitmap(&bitmap), 1) << log_.Text();
  // The bitmap is made of whole bytes, so 100 records give 104 bits.
  ASSERT_EQ(bitmap->GetSize(), static_cast<std::int64_t>((reader.recordCount() + 7) / 8 * 8));
  for (std::int64_t r = 0; r < bitmap->GetSize(); ++r) {
    // Record r is bit r % 8 of byte r / 8, lowest bit first: record 10 is bit 2 of byte 1. at()
    // throws if the tool's output is shorter than the bitmap.
    const bool set = (static_cast<unsigned char>(cat.out.at(static_cast<std::size_t>(r / 8))) >> (r % 8)) & 1;
    ASSERT_EQ(bitmap->Get(r), set) << r;
  }
}

TEST_F(NtfsReadPathTest, AShortRecordBitmapLeavesTheRestInUse) {
  volume_.SetFaults(R"({"ntfs_mft_bitmap_bytes": 4})");
  testbed::CommandResult cat = testbed::RunProgram({"ntfscat", "-a", "0xB0", volume_.fixture().image.string(), "$MFT"});
  newNTFS reader(volume_.Snapshot());
  std::unique_ptr<CChunkBitmap> bitmap;
  ASSERT_EQ(reader.LoadMftBitmap(&bitmap), 1);
  for (std::int64_t r = 0; r < bitmap->GetSize(); ++r) {
    // 4 bytes describe records 0 to 31. From 32 on nothing was read, and a record whose state is
    // not known counts as in use, so that no file is skipped.
    const bool set = r >= 32 || ((static_cast<unsigned char>(cat.out.at(static_cast<std::size_t>(r / 8))) >> (r % 8)) & 1);
    ASSERT_EQ(bitmap->Get(r), set) << r;
  }
  // Some bit must be clear, which can only come from the 4 bytes that were read. It rules out a
  // bitmap that was simply filled with ones.
  EXPECT_LT(bitmap->Count(), bitmap->GetSize());

  // Without the stream (a live volume) every record counts as in use.
  std::wstring liveName = volume_.fixture().volumeName;
  liveName.pop_back();  // the device, not its root folder
  newNTFS live(liveName);
  EXPECT_FALSE(live.hasMftExtents());
  // The result 0 does not mean that there is no bitmap: it is still made, with all bits set.
  ASSERT_EQ(live.LoadMftBitmap(&bitmap), 0);
  EXPECT_EQ(bitmap->Count(), bitmap->GetSize());
  // Records then come by control only.
  EXPECT_EQ(live.ParseMftRecord(5, true), 1);
  // The parse asked for the window, but without the extents of the $MFT there is none, so not even
  // a lookup is counted.
  EXPECT_EQ(live.windowLookups(), 0u);
  EXPECT_EQ(log_.Count("Cannot open MFT directly"), 1u);
}

// Damaged records fed to the parser: a clear refusal or bounded runs, never a read past the record.
class NtfsDamageTest : public ::testing::Test {
 protected:
  // The initializers run in the order of the members below: the volume, the log, then the reader
  // on a snapshot of it. reader_ must therefore stay after volume_.
  NtfsDamageTest() : volume_("ntfs-c4k"), reader_(volume_.Snapshot()) {}
  // The record as it lies on disk, before any fix-up.
  std::string Raw(const std::string& path) {
    return ReadImage(volume_.fixture().image, volume_.Offset(volume_.File(path).record), 1024);
  }
  // The offset of the first attribute of `type` in a raw record.
  static std::size_t Attribute(const std::string& record, std::uint32_t type) {
    // The 16-bit field at offset 20 of a record gives the place of its first attribute.
    std::size_t at = ntfs::Le<std::uint16_t>(reinterpret_cast<const unsigned char*>(record.data()) + 20);
    // Type and length take 8 bytes and must both lie inside the record before they are read.
    while (at + 8 <= record.size()) {
      const auto* p = reinterpret_cast<const unsigned char*>(record.data()) + at;
      if (ntfs::Le<std::uint32_t>(p) == type) return at;
      // 0xFFFFFFFF ends the list. A length of 0 has to end the walk too, because the position
      // would no longer advance.
      if (ntfs::Le<std::uint32_t>(p) == 0xFFFFFFFF || ntfs::Le<std::uint32_t>(p + 4) == 0) break;
      at += ntfs::Le<std::uint32_t>(p + 4);
    }
    throw std::runtime_error("no attribute");
  }
  // The bytes are passed in as record 7, whichever record they came from.
  int Parse(const std::string& record) {
    return reader_.ParseRecordBytes(7, reinterpret_cast<const unsigned char*>(record.data()), record.size());
  }
  NtfsVolume volume_;
  testbed::LogCapture log_;  // after the volume's machine root
  newNTFS reader_;
};

TEST_F(NtfsDamageTest, MalformedRecordsAreRefusedOrBounded) {
  const std::string big = Raw("/big.bin");
  const std::size_t data = Attribute(big, 0x80);
  // In a non-resident attribute the 16-bit field at offset 32 tells where the mapping pairs begin,
  // counted from the attribute's start.
  const std::size_t pairs = data + ntfs::Le<std::uint16_t>(reinterpret_cast<const unsigned char*>(big.data()) + data + 32);
  const std::uint32_t dataLength = ntfs::Le<std::uint32_t>(reinterpret_cast<const unsigned char*>(big.data()) + data + 4);
  const std::string small = Raw("/small.txt");
  const std::size_t name = Attribute(small, 0x30);
  // In a resident attribute the field at offset 20 tells where the value begins, again counted
  // from the attribute.
  const std::size_t nameValue = name + ntfs::Le<std::uint16_t>(reinterpret_cast<const unsigned char*>(small.data()) + name + 20);
  // The unchanged record must parse first; otherwise the refusals below would prove nothing.
  ASSERT_EQ(Parse(big), 1);
  ASSERT_EQ(reader_.dataRuns().size(), 1u);

  struct Case {
    const char* what;
    std::string record;
    int result;
    const char* line;
  };
  std::vector<Case> cases;
  // Overwrites as many bytes as it is given, so the record keeps its length and the later fields
  // keep their places.
  auto with = [](std::string record, std::size_t at, std::string bytes) {
    record.replace(at, bytes.size(), bytes);
    return record;
  };
  auto le32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Pairs that never end inside the attribute.
  cases.push_back({"runs past the attribute", with(big, pairs, std::string(dataLength - (pairs - data), '\x11')), 0,
                   "Bad mapping pairs"});
  // The first byte of a pair gives the size of the length field in its low four bits and that of
  // the offset field in its high four. 0x10 thus has no length at all, and 0x19 and 0x91 ask for 9
  // bytes, more than a 64-bit number has.
  cases.push_back({"length size 0", with(big, pairs, std::string("\x10\x05", 2)), 0, "Bad mapping pairs"});
  cases.push_back({"length size 9", with(big, pairs, std::string("\x19\x01", 2)), 0, "Bad mapping pairs"});
  cases.push_back({"offset size 9", with(big, pairs, std::string("\x91\x01", 2)), 0, "Bad mapping pairs"});
  // With a length of 0 a walk over the attributes would stay at the same place forever.
  cases.push_back({"attribute length 0", with(big, data + 4, le32(0)), 0, "Attribute length 0 out of record"});
  cases.push_back({"attribute length past the end", with(big, data + 4, le32(4096)), 0,
                   "Attribute length 4096 out of record"});
  // 0x03fe is 1022, which leaves 2 bytes where the type needs 4.
  cases.push_back({"first attribute at the end", with(big, 20, std::string("\xfe\x03", 2)), 0,
                   "Not enough space even for type"});
  // 0x03f0 is 1008. The 16 bytes left hold a type and a length, but not the 24 bytes of a resident
  // header.
  cases.push_back({"first attribute short of a header", with(big, 20, std::string("\xf0\x03", 2)), 0,
                   "Not enough space for resident attribute"});
  cases.push_back({"resident value past its attribute", with(small, name + 16, le32(2000)), 0,
                   "Resident attribute too big"});
  // The name's length is the byte at offset 64 of the value, in characters: 0xf0 means 240
  // characters or 480 bytes. Only the name is dropped, the record itself still parses, so the
  // result is 1.
  cases.push_back({"name length past the value", with(small, nameValue + 64, std::string("\xf0", 1)), 1,
                   "does not fit its value"});
  // Five clusters at LCN 0x7fffff: the run lies outside the volume and is dropped.
  cases.push_back({"LCN past the volume", with(big, pairs, std::string("\x31\x05\xff\xff\x7f\x00", 6)),
                   1, "Run outside the volume"});
  for (const Case& c : cases) {
    // Several cases log the same text, so each one checks that the count grew by one and not that
    // it is 1.
    const std::size_t before = log_.Count(c.line);
    EXPECT_EQ(Parse(c.record), c.result) << c.what;
    EXPECT_EQ(log_.Count(c.line), before + 1) << c.what << "\n" << log_.Text();
    if (c.result == 0) {
      // A refused record must leave nothing behind: no runs, not even those decoded before the
      // error, and a current record of zeros.
      EXPECT_TRUE(reader_.dataRuns().empty() && reader_.metadataRuns().empty()) << c.what;
      EXPECT_EQ(std::memcmp(reader_.currentRecord(), std::string(1024, '\0').data(), 1024), 0) << c.what;
    }
  }
  // The two cases that return 1 are parsed again, to check that the bad run and the bad name were
  // left out.
  ASSERT_EQ(Parse(with(big, pairs, std::string("\x31\x05\xff\xff\x7f\x00", 6))), 1);
  EXPECT_TRUE(reader_.dataRuns().empty());
  ASSERT_EQ(Parse(with(small, nameValue + 64, std::string("\xf0", 1))), 1);
  EXPECT_FALSE(reader_.hasFileName());
}

// Makes the update-sequence entries equal the record's stride ends, so that a fix-up keeps it.
void Resequence(std::string* record) {
  const std::uint16_t usa = ntfs::Le<std::uint16_t>(reinterpret_cast<const unsigned char*>(record->data()) + 4);
  // Entry k of the array takes the two bytes at 512 * k - 2, so entry 1 gets those at 510 and
  // entry 2 those at 1022. It has to be done again whenever bytes move inside the record.
  for (std::size_t k = 1; k <= record->size() / 512; ++k) record->replace(usa + 2 * k, 2, record->substr(512 * k - 2, 2));
}

TEST_F(NtfsDamageTest, TheLowestNamespaceNamesTheRecord) {
  // Read by control, already fixed up. The bytes are copied into a string that the cases below
  // then edit.
  const unsigned char* fixed = reader_.GetMftRecord(static_cast<std::int64_t>(volume_.File("/small.txt").record), false);
  ASSERT_NE(fixed, nullptr);
  const std::string base(reinterpret_cast<const char*>(fixed), 1024);
  // A record fixed up already parses the same (the fix-up is idempotent).
  ASSERT_EQ(Parse(base), 1);
  ASSERT_EQ(reader_.FileNameText(), u"small.txt");
  const std::size_t at = Attribute(base, 0x30);
  const std::uint32_t length = ntfs::Le<std::uint32_t>(reinterpret_cast<const unsigned char*>(base.data()) + at + 4);
  const std::uint16_t value = ntfs::Le<std::uint16_t>(reinterpret_cast<const unsigned char*>(base.data()) + at + 20);
  // The 32-bit field at offset 24 of the record is the number of bytes in use; it is needed to
  // tell whether the additional names still fit.
  const std::uint32_t used = ntfs::Le<std::uint32_t>(reinterpret_cast<const unsigned char*>(base.data()) + 24);
  auto named = [&](int space, char first) {
    std::string a = base.substr(at, length);
    // In the value of a file name, byte 65 is the namespace and byte 66 the low half of the first
    // character. Changing that character alone is enough to tell the names apart.
    a[value + 65] = static_cast<char>(space);
    a[value + 66] = first;
    return a;
  };
  struct Case {
    std::vector<std::pair<int, char>> names;  // {namespace, first character}
    char chosen;
  };
  const Case cases[] = {
      {{{2, 'D'}, {1, 'W'}}, 'W'},            // Win32 over DOS
      {{{1, 'W'}, {2, 'D'}, {0, 'P'}}, 'P'},  // POSIX over both
      {{{2, 'D'}, {2, 'E'}}, 'D'},            // the first of equals
      {{{3, 'B'}, {4, 'X'}}, 'B'},            // 4 and above never
  };
  for (const Case& c : cases) {
    std::string names;
    for (const auto& [space, first] : c.names) names += named(space, first);
    // One attribute is replaced by two or three of the same length, so the used size grows by
    // names.size() - length and must stay within 1024 bytes.
    ASSERT_LE(used + names.size() - length, 1024u);
    std::string record = base;
    record.replace(at, length, names);
    // Inserting the names pushed the rest back. The cut returns the record to its size and, by the
    // check above, removes only bytes that were not in use.
    record.resize(1024);
    Resequence(&record);
    ASSERT_EQ(Parse(record), 1) << c.chosen;
    ASSERT_TRUE(reader_.hasFileName());
    EXPECT_EQ(static_cast<char>(reader_.FileNameText().at(0)), c.chosen);
  }
}

TEST_F(NtfsDamageTest, AnAttributeListEntryOfLengthZeroEndsTheParse) {
  const std::int64_t streams = static_cast<std::int64_t>(volume_.File("/streams.bin").record);
  ASSERT_EQ(reader_.ParseMftRecord(streams, false), 1);
  ASSERT_FALSE(reader_.attributeListRuns().empty());
  // The list lies in clusters of its own; its first LCN times the cluster size is its byte offset
  // on the volume.
  const std::uint64_t listAt =
      static_cast<std::uint64_t>(reader_.attributeListRuns().front().lcn) * reader_.volumeData().BytesPerCluster;
  // The 16-bit length of a list entry is at its offset 4. The patch sets that of the first entry
  // to 0, from which a walk could not move on.
  volume_.SetFaults(R"({"ntfs_read_patches": [{"offset": )" + std::to_string(listAt + 4) + R"(, "hex": "0000"}]})");
  newNTFS damaged(volume_.Snapshot());
  EXPECT_EQ(damaged.ParseMftRecord(streams, false), 0);
  EXPECT_EQ(log_.Count("Attribute list entry of 0 bytes at 0"), 1u) << log_.Text();
  EXPECT_TRUE(damaged.extensionEntries().empty());
}

TEST_F(NtfsDamageTest, AnMftLargerThanTheVolumeIsNotNtfsAsMade) {
  // A boot sector whose volume (16 sectors) cannot hold the $MFT's valid data: the record count would
  // bound every walk of the records and size the record bitmap.
  ASSERT_GT(reader_.recordCount() * reader_.recordSize(), 16u * reader_.volumeData().BytesPerSector);
  // The sector count is the 64-bit value at 0x28 of the boot sector, low byte first, so setting
  // the first of eight zero bytes is enough.
  std::string sectors(8, '\0');
  sectors[0] = 15;  // the count excludes the backup boot sector
  WriteImage(volume_.fixture().image, 0x28, sectors);
  newNTFS damaged(volume_.Snapshot());
  // Sizes of 0 mark the reader as unusable, and every bound taken from the record count becomes 0
  // with them.
  EXPECT_EQ(damaged.recordSize(), 0u);
  EXPECT_EQ(damaged.recordCount(), 0u);
  EXPECT_EQ(log_.Count("Unusable NTFS data"), 1u) << log_.Text();
  std::unique_ptr<CChunkBitmap> bitmap;
  // The result is 0, but a bitmap is still made, with no bits in it, so a caller may use the
  // pointer.
  EXPECT_EQ(damaged.LoadMftBitmap(&bitmap), 0);
  EXPECT_EQ(bitmap->GetSize(), 0);
}

TEST_F(NtfsDamageTest, RandomMutationsOfRealRecords) {
  std::vector<std::string> records;
  for (const char* path : {"/big.bin", "/small.txt", "/streams.bin", "/Many", "/Users/Default/NTUSER.DAT"})
    records.push_back(Raw(path));
  records.push_back(ReadImage(volume_.fixture().image, volume_.Offset(0), 1024));  // $MFT
  // A fixed seed gives the same records on each run, so a failure can be repeated.
  std::mt19937 random(20261227);
  const std::uint64_t clusters = reader_.clusterCount();
  int parsed = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string record = records[random() % records.size()];
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < changes; ++k) {
      // Mostly inside the headers and the first attributes, where the fields lie.
      const std::size_t at = (random() % 4 == 0) ? random() % record.size() : random() % 400;
      // About a third of the changes write 0, which makes lengths and offsets of zero much more
      // frequent than random bytes alone would.
      record[at] = static_cast<char>(random() % 3 == 0 ? 0 : random());
    }
    const int result = reader_.ParseRecordBytes(7, reinterpret_cast<const unsigned char*>(record.data()), record.size());
    ASSERT_TRUE(result == 0 || result == 1);
    parsed += result;
    // Whatever the bytes say, a run the parser hands out must start at 0 or above, hold at least
    // one cluster and end within the volume, because callers use it without checking again.
    for (const auto* runs : {&reader_.dataRuns(), &reader_.metadataRuns()})
      for (const NtfsRun& run : *runs) {
        ASSERT_GE(run.lcn, 0);
        ASSERT_GT(run.clusters, 0);
        ASSERT_LE(static_cast<std::uint64_t>(run.lcn + run.clusters), clusters);
      }
    ASSERT_LE(reader_.dataRuns().size() + reader_.metadataRuns().size(), 1024u);
    // A record without a usable name is allowed. If there is one, it has at most 255 characters,
    // the limit of NTFS.
    if (reader_.fileName() != nullptr) {
      ASSERT_LE(reader_.FileNameText().size(), 255u);
    }
  }
  // Makes sure that enough of the damaged records get through the parser; if nearly all were
  // refused, the checks on the runs would have had nothing to look at.
  EXPECT_GT(parsed, 1000);
}

TEST(NtfsRunsTest, MappingPairs) {
  std::vector<ntfs::DecodedRun> runs;
  // 0x10 clusters at 0x1000, a sparse run of 8, then 4 clusters 0x10 below the first run.
  const unsigned char list[] = {0x21, 0x10, 0x00, 0x10, 0x01, 0x08, 0x11, 0x04, 0xF0, 0x00};
  ASSERT_TRUE(ntfs::DecodeDataRuns(list, sizeof list, 0, &runs));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].lcn, 0x1000);
  EXPECT_EQ(runs[0].clusters, 0x10);
  EXPECT_EQ(runs[1].lcn, 0x1000 - 0x10);
  // 0x10 clusters of the first run and 8 of the sparse one. The sparse run itself is not in the
  // result, so a gap between VCNs is the only sign of it.
  EXPECT_EQ(runs[1].vcn, 0x18);  // the sparse run advanced the VCN
  EXPECT_FALSE(ntfs::DecodeDataRuns(list, sizeof list - 1, 0, &runs));  // no end marker inside
  // A failed decode also clears the runs left from the call before.
  EXPECT_TRUE(runs.empty());
  const unsigned char zero[] = {0x11, 0x00, 0x05, 0x00};
  EXPECT_FALSE(ntfs::DecodeDataRuns(zero, sizeof zero, 0, &runs));  // a run of 0 clusters
}

// Records too short to hold the array's offset are refused without a read outside them (the sanitized
// build reports one), the empty one included.
TEST(NtfsRecordsTest, RecordsTooShortForTheArrayOffsetAreRefused) {
  // The array's offset takes bytes 4 and 5, so a record needs at least 6 bytes before it can be
  // read.
  for (std::uint32_t size = 0; size < 6; ++size) {
    std::vector<unsigned char> record(size, 0);
    EXPECT_FALSE(ntfs::ApplyUpdateSequence(record.data(), size)) << size;
  }
}

TEST(NtfsCountersTest, BlockAndUnitCounts) {
  CChunkBitmap blocks(2, false);  // 16 blocks
  blocks.BitmapSet(1);
  blocks.BitmapSet(3);
  // Blocks of 4 clusters (shift 2): clusters 2..13 cover blocks 0..3; set blocks 1 and 3 hold 4 + 2.
  const std::vector<NtfsRun> runs = {{12, 2}};
  // An entry is {clusters, LCN}, so {12, 2} is clusters 2 to 13. Block 1 is clusters 4 to 7 and
  // counts 4; block 3 is 12 to 15, of which the run holds 12 and 13.
  EXPECT_EQ(CountClustersInBlockBitmap(runs, blocks, 2), 6u);
  // Shifting a 64-bit number by 64 is undefined in C++, so this case needs its own handling: every
  // cluster belongs to block 0, which is not set yet.
  EXPECT_EQ(CountClustersInBlockBitmap(runs, blocks, 64), 0u);  // bit 0 only
  blocks.BitmapSet(0);
  EXPECT_EQ(CountClustersInBlockBitmap(runs, blocks, 64), 12u);
  // Units of a quarter cluster (shift 2): cluster 1 is units 4..7.
  EXPECT_EQ(CountUnitsInBitmap({{1, 1}}, blocks, 2), 0u);  // cluster 1 is units 4..7: none set
  EXPECT_EQ(CountUnitsInBitmap({{1, 0}}, blocks, 2), 3u);  // cluster 0 is units 0..3: 0, 1 and 3 set
  CChunkBitmap marks(4, false);
  // The result is the full 3 + 10 clusters, although only 5 bits fall inside the bitmap: 2, 3, 4,
  // 30 and 31.
  EXPECT_EQ(MarkExtents(&marks, {{3, 2}, {10, 30}}), 13u);
  EXPECT_EQ(marks.Count(), 3 + 2);  // the second run is clipped to the 32 bits
  // With shift 0 a unit is one cluster, and clusters 2 to 4 are the three bits set by the first
  // run.
  EXPECT_EQ(CountUnitsInBitmap({{3, 2}}, marks, 0), 3u);
  EXPECT_EQ(CountUnitsInBitmap({{1, 2}}, marks, 1), 1u);  // cluster 2 is units 4 and 5: 4 set
}

}  // namespace
