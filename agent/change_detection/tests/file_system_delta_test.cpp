/*
 * Runs change detection on NTFS images through simulated shadow copies and checks the bitmaps,
 * list files, LSN file and log it leaves. Run takes a snapshot, opens the LSN files and lists,
 * calls FileSystemDelta and reads the closed lists back into a Pass. Tests patch the image before
 * that, because the pass reads the snapshot. DetectChangedBlocksTest adds an agent folder with a
 * script in Zirovad's place and compares each outcome with a second, plain delta pass. The last
 * test runs Zirovad itself on a fixture of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "agent/change_detection/change_detection_request.h"
#include "agent/snapshots/writer_helper.h"
#include "agent/volume_model/block_file_list.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/etw_tables.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/ntfs_fixtures/ntfs_oracle.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"
#include "testbed/vss_image/zirovad_fixture.h"
#include "winsim/etw/etw.h"
#include "winsim/json/json_parse.h"
#include "winsim/storage/shadow_copies.h"
#include "winsim/storage/storage_handle.h"
#include "winsim/text/utf.h"

namespace {

std::wstring W(const std::filesystem::path& p) { return p.wstring(); }

// The size stays text, so that an empty size field can be told from "0".
struct ListLine {
  std::string reason;
  std::string name;
  std::string bytes;
};

// "<record>:<reason>:<name>:<bytes>:" lines by record (the last line of a record wins).
std::map<std::uint64_t, ListLine> ReadEntries(const std::filesystem::path& path) {
  std::map<std::uint64_t, ListLine> out;
  std::istringstream in(testbed::ReadAll(path));
  std::string line;
  // Fits a line such as "42:rule:big.bin:8192:" plus a carriage return, which stays because
  // getline removes only the newline. The name group is greedy, so a name may hold colons itself;
  // the size may be empty.
  const std::regex shape(R"(^(\d+):([^:]*):(.*):(\d*):\r$)");
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
    // A full match has five parts, the whole line and four groups. A malformed line has none: it
    // fails the expectation above and is not stored.
    if (m.size() == 5) out[std::stoull(m[1])] = {m[2], m[3], m[4]};
  }
  return out;
}

// Only the last line of a record is known here, so a reason that a later line replaced is not
// found.
std::set<std::uint64_t> Records(const std::map<std::uint64_t, ListLine>& lines, const std::string& reason) {
  std::set<std::uint64_t> out;
  for (const auto& [r, l] : lines)
    if (l.reason == reason) out.insert(r);
  return out;
}

// Each text has to be a valid pattern: the result is dereferenced unchecked and no error text is
// asked for.
IgnorePatterns Patterns(std::initializer_list<const char*> texts) {
  IgnorePatterns out;
  for (const char* t : texts) out.push_back(*IgnorePattern::Compile(t, true, nullptr));
  return out;
}

class FileSystemDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_ = testbed::InstallNtfsFixture("ntfs-c4k", root_.path());
    // A trace session is found when the provider registers, so it starts before the log does.
    if (traced_) {
      const testbed::CommandResult session = testbed::RunProgram({ETWCTL, "enable", etw_tables::kProviderGuid});
      ASSERT_EQ(session.exitCode, 0) << session.err;
    }
    log_.emplace();
    // Keyed by path, so tests can name files and look up their record and cluster count instead of
    // fixing numbers.
    for (const testbed::ManifestEntry& e : testbed::NtfsManifest(volume_.image)) manifest_[e.path] = e;
    // The record count comes from a separate NTFS library, not from the reader under test.
    testbed::LibfsntfsImage oracle(volume_.image);
    records_ = oracle.RecordCount();
    // Every record from 27 on: extension records are in use without being files, and an LSN in a free
    // record is never read.
    for (std::uint64_t r = 27; r < records_; ++r) inUse_.push_back(r);
  }

  // at() throws for a path the manifest lacks, so a mistyped path fails the test at once.
  std::uint64_t Record(const std::string& path) const { return manifest_.at(path).record; }

  // Every in-use record from 27 on gets LSN 1000 + r on the image.
  void PatchAllLsns() {
    // Record 40 gets LSN 1040. A distinct value for each record shows, when read back from the LSN
    // file, that it came from the right one.
    for (std::uint64_t r : inUse_) testbed::PatchRecordLsn(volume_.image, r, 1000 + r);
  }

  // Each call makes a new copy, so changes to the image have to be made before it. EXPECT is used
  // because ASSERT needs a function that returns void.
  std::wstring Snapshot() {
    winsim::storage::ShadowCopy copy;
    EXPECT_EQ(winsim::storage::CreateShadowCopy(volume_.volumeName, &copy), 0u);
    return L"\\\\?\\GLOBALROOT" + copy.DevicePath();
  }

  // An LSN control file of the image's record count, holding `lsns`.
  void MakeLsnFile(const std::filesystem::path& path, const std::map<std::uint64_t, std::uint64_t>& lsns) {
    // Eight bytes for each record, little-endian, at offset r * 8. LSN 1040 (0x0410) of record 40
    // puts 10 04 at offset 320, with zeros after it. Keys have to be below records_, or the write
    // leaves the string.
    std::string bytes(records_ * 8, '\0');
    for (const auto& [r, lsn] : lsns)
      for (int i = 0; i < 8; ++i) bytes[r * 8 + i] = static_cast<char>(lsn >> (8 * i));
    testbed::WriteAll(path, bytes);
  }
  std::uint64_t LsnAt(const std::filesystem::path& path, std::uint64_t r) {
    const std::string bytes = testbed::ReadAll(path);
    std::uint64_t v = 0;
    // The step through unsigned char prevents sign extension. The low byte of LSN 5000 (0x1388) is
    // 0x88, which a signed char would widen to ones in all the higher bits.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[r * 8 + i])) << (8 * i);
    return v;
  }

  // What one run leaves behind: both bitmaps, the four lists as read back from disk, and the
  // return value.
  struct Pass {
    std::unique_ptr<CChunkBitmap> include, ignore;
    std::map<std::uint64_t, ListLine> skipped, staged, ignored, userFiles;
    bool result = false;
  };
  // Runs the delta on a new snapshot with the previous LSN file `previous` (absent: none open).
  Pass Run(const std::optional<std::map<std::uint64_t, std::uint64_t>>& previous, IgnorePatterns patterns,
           bool transmitVolume, const std::function<void(ChangeDetectionRequest&)>& adjust = {}) {
    newNTFS reader(Snapshot());
    Pass pass;
    // Rounds up to whole bytes: 1001 clusters give 1008 / 8 = 126 bytes, so the bitmap may have up
    // to seven bits past the last cluster.
    const std::int64_t bytes = static_cast<std::int64_t>((reader.clusterCount() + 7) / 8);
    pass.include = MakeChunkBitmap(bytes, false);
    pass.ignore = MakeChunkBitmap(bytes, false);
    CLsnFile previousLsn, newLsn;
    // An empty map and no map differ: the first opens a file full of zeros, the second leaves
    // previousLsn without a file.
    if (previous) {
      MakeLsnFile(dir_.path() / "lsn", *previous);
      EXPECT_TRUE(previousLsn.initialize());
      EXPECT_TRUE(previousLsn.open(W(dir_.path() / "lsn")));
    }
    // Starts as zeros only, so a zero read from it later means that no LSN was written for that
    // record.
    MakeLsnFile(dir_.path() / "scratchlsn", {});
    EXPECT_TRUE(newLsn.initialize());
    EXPECT_TRUE(newLsn.open(W(dir_.path() / "scratchlsn")));
    ChangeDetectionRequest request(volume_.volumeName, "{5e1f0000-0000-1000}", previousLsn, newLsn, nullptr,
                                   std::move(patterns), transmitVolume, &stop_);
    // The last chance to set hooks such as writerHelper or afterRecord before the pass starts.
    if (adjust) adjust(request);
    CFileList skipped, staged, ignored, userFiles;
    EXPECT_TRUE(skipped.Open(W(dir_.path() / "skipped.csv")));
    EXPECT_TRUE(staged.Open(W(dir_.path() / "staged.csv")));
    EXPECT_TRUE(ignored.Open(W(dir_.path() / "ignored.csv")));
    EXPECT_TRUE(userFiles.Open(W(dir_.path() / "userfiles.csv")));
    // The list pointers are matched by position: skipped, staged, ignored, userFiles. Swapping two
    // would compile and mix up the reasons.
    pass.result = request.FileSystemDelta(pass.include.get(), pass.ignore.get(), reader,
                                          {&skipped, &staged, &ignored, &userFiles});
    // The lists and LSN views are closed before anything is read back, so that the checks see
    // finished files.
    skipped.Close();
    staged.Close();
    ignored.Close();
    userFiles.Close();
    newLsn.CloseViews();
    previousLsn.CloseViews();
    pass.skipped = ReadEntries(dir_.path() / "skipped.csv");
    pass.staged = ReadEntries(dir_.path() / "staged.csv");
    pass.ignored = ReadEntries(dir_.path() / "ignored.csv");
    pass.userFiles = ReadEntries(dir_.path() / "userfiles.csv");
    return pass;
  }

  // The allocated clusters of the image's $Bitmap.
  std::set<std::int64_t> Allocated(std::int64_t clusters) {
    // ntfscat dumps the volume's own allocation bitmap, which gives an answer that does not depend
    // on the reader under test.
    testbed::CommandResult cat = testbed::RunProgram({"ntfscat", volume_.image.string(), "$Bitmap"});
    EXPECT_EQ(cat.exitCode, 0);
    std::set<std::int64_t> out;
    // Cluster c is bit c % 8 of byte c / 8, lowest bit first: cluster 10 is bit 2 of byte 1.
    // Clusters past the end of the dump count as free.
    for (std::int64_t c = 0; c < clusters; ++c)
      if (static_cast<std::size_t>(c / 8) < cat.out.size() && (cat.out[c / 8] >> (c % 8) & 1)) out.insert(c);
    return out;
  }

  // Walks all GetSize() bits, which includes the padding up to a whole byte.
  static std::set<std::int64_t> Set(const CChunkBitmap& bitmap) {
    std::set<std::int64_t> out;
    for (std::int64_t i = 0; i < bitmap.GetSize(); ++i)
      if (bitmap.Get(i)) out.insert(i);
    return out;
  }

  // Read in SetUp, so a derived fixture has to set it in its constructor; setting it in the test
  // body is too late.
  bool traced_ = false;
  testbed::TempMachineRoot root_;
  // Optional so that its start can wait until SetUp has enabled the trace session.
  std::optional<testbed::LogCapture> log_;
  testbed::TempDir dir_{"delta"};
  testbed::NtfsFixture volume_;
  std::map<std::string, testbed::ManifestEntry> manifest_;
  std::uint64_t records_ = 0;
  std::vector<std::uint64_t> inUse_;
  // Manual reset: once set it stays set for every later check, until a test calls Reset.
  winsim::Event stop_{winsim::Event::ResetMode::kManual, false};
};

TEST_F(FileSystemDeltaTest, FirstBackupSendsEveryAllocatedClusterButIgnoredData) {
  PatchAllLsns();
  testbed::PatchRecordLsn(volume_.image, 3, 77);  // below 27: never written
  // The previous LSNs are all zero, so each patched record counts as changed, as on a first
  // backup.
  Pass pass = Run(std::map<std::uint64_t, std::uint64_t>{}, Patterns({R"(big\.bin)"}), true);
  ASSERT_TRUE(pass.result);

  // The ignored data is big.bin's, and everything else that is allocated is included.
  const std::uint64_t big = Record("/big.bin");
  EXPECT_EQ(static_cast<std::uint64_t>(pass.ignore->Count()), manifest_.at("/big.bin").clusters);
  std::set<std::int64_t> expected = Allocated(pass.include->GetSize());
  expected.erase(pass.include->GetSize() - 1);  // the backup boot sector's cluster: no file holds it
  // An ignored cluster may not be included as well. Taking it out of `expected` leaves what the
  // include bitmap has to equal exactly.
  for (std::int64_t c : Set(*pass.ignore)) {
    EXPECT_FALSE(pass.include->Get(c)) << c;
    expected.erase(c);
  }
  // The difference is taken both ways, so a failure tells clusters sent needlessly from clusters
  // missed and shows the first of them.
  const std::set<std::int64_t> included = Set(*pass.include);
  std::vector<std::int64_t> onlyIncluded, onlyExpected;
  std::set_difference(included.begin(), included.end(), expected.begin(), expected.end(),
                      std::back_inserter(onlyIncluded));
  std::set_difference(expected.begin(), expected.end(), included.begin(), included.end(),
                      std::back_inserter(onlyExpected));
  // The message is built only when the expectation fails, and then the vector has a first element.
  EXPECT_TRUE(onlyIncluded.empty()) << onlyIncluded.size() << " first " << onlyIncluded.front();
  EXPECT_TRUE(onlyExpected.empty()) << onlyExpected.size() << " first " << (onlyExpected.empty() ? -1 : onlyExpected.front());

  EXPECT_EQ(pass.ignored.at(big).reason, "rule");
  // An ignored file is listed with its whole clusters, 4096 bytes each, not with its exact length.
  EXPECT_EQ(pass.ignored.at(big).bytes, std::to_string(manifest_.at("/big.bin").clusters * 4096));
  // $BadClus: its $Bad stream is sparse, so the record counts as resident or sends metadata only.
  EXPECT_TRUE(pass.skipped.at(8).reason == "resident" || pass.skipped.at(8).reason == "badclusters");
  EXPECT_EQ(pass.staged.at(0).reason, "protect");
  EXPECT_EQ(pass.staged.at(5).reason, "index");  // the root folder
  EXPECT_EQ(pass.skipped.at(Record("/small.txt")).reason, "resident");
  const std::uint64_t hive = Record("/Users/Default/NTUSER.DAT");
  EXPECT_EQ(pass.staged.at(hive).reason, "lsn");
  EXPECT_EQ(pass.staged.at(hive).name, "NTUSER.DAT");
  EXPECT_EQ(pass.staged.at(hive).bytes, "8192");

  // New LSNs: the patched one of every changed record, nothing for rule, resident, index or r <= 26.
  const auto lsnPath = dir_.path() / "scratchlsn";
  EXPECT_EQ(LsnAt(lsnPath, hive), 1000 + hive);
  EXPECT_EQ(LsnAt(lsnPath, Record("/Windows/x.TxR.blf")), 1000 + Record("/Windows/x.TxR.blf"));
  // The ignored file had a new LSN too, but none is stored for it.
  EXPECT_EQ(LsnAt(lsnPath, big), 0u);
  EXPECT_EQ(LsnAt(lsnPath, Record("/small.txt")), 0u);
  EXPECT_EQ(LsnAt(lsnPath, Record("/Many")), 0u);
  EXPECT_EQ(LsnAt(lsnPath, 3), 0u);
  EXPECT_NE(log_->Text().find("MFT bitmap loaded successfully, size: "), std::string::npos);
  EXPECT_NE(log_->Text().find("Parsing filesystem time: wall "), std::string::npos);
}

// Bad clusters recorded in $BadClus's $Bad stream are never read: record 8 sends its metadata only.
TEST_F(FileSystemDeltaTest, TheBadClustersOfRecord8AreNotSent) {
  const std::int64_t clusters = static_cast<std::int64_t>(std::filesystem::file_size(volume_.image) / 4096);
  const std::set<std::int64_t> allocated = Allocated(clusters);
  // Searches upward from the middle of the volume for three free clusters in a row, since marking
  // clusters that hold file data would upset other records.
  std::int64_t first = clusters / 2;
  while (allocated.count(first) || allocated.count(first + 1) || allocated.count(first + 2)) ++first;
  testbed::GiveBadClusters(volume_.image, static_cast<std::uint64_t>(first), 3);
  Pass pass = Run(std::map<std::uint64_t, std::uint64_t>{}, {}, true);
  ASSERT_TRUE(pass.result);
  EXPECT_EQ(pass.skipped.at(8).reason, "badclusters");
  EXPECT_EQ(pass.skipped.at(8).bytes, "");
  for (std::int64_t c = first; c < first + 3; ++c) EXPECT_FALSE(pass.include->Get(c)) << c;
  // Shows that the pass did send clusters, so the three missing ones are not just the result of an
  // empty bitmap.
  EXPECT_TRUE(pass.include->Get(0));
}

TEST_F(FileSystemDeltaTest, IncrementalSendsChangedRegistryAndSystemNames) {
  PatchAllLsns();
  std::map<std::uint64_t, std::uint64_t> previous;
  // The same LSNs as on the image, so nothing counts as changed until a test alters one side.
  for (std::uint64_t r : inUse_) previous[r] = 1000 + r;
  const std::uint64_t big = Record("/big.bin");
  // A free record whose previous LSN was set: deleted.
  std::uint64_t unused = 0;
  {
    // A reader and snapshot of their own, used only to find a free record; the scope closes the
    // reader before Run starts.
    newNTFS reader(Snapshot());
    std::unique_ptr<CChunkBitmap> bitmap;
    ASSERT_EQ(reader.LoadMftBitmap(&bitmap), 1);
    // Ends at the first free record. Zero can mean "not found yet" because the search begins at
    // 27.
    for (std::uint64_t r = 27; r < records_ && unused == 0; ++r)
      if (!bitmap->Get(static_cast<std::int64_t>(r))) unused = r;
    ASSERT_NE(unused, 0u);
  }
  // A non-zero previous LSN on a record that is now free is what makes it "deleted" rather than
  // merely unused.
  previous[unused] = 9;
  // big.bin had 1000 + r in both places; 5000 makes it the one record whose LSN differs.
  testbed::PatchRecordLsn(volume_.image, big, 5000);
  Pass pass = Run(previous, {}, true);
  ASSERT_TRUE(pass.result);

  // Compared as a whole set, so any other record sent for its LSN fails the test too.
  EXPECT_EQ(Records(pass.staged, "lsn"), std::set<std::uint64_t>{big});
  // These names are sent although their LSN is the same as before.
  const std::set<std::uint64_t> filesystem = Records(pass.staged, "filesystem");
  for (const char* path : {"/Users/Default/NTUSER.DAT", "/Users/Default/NTUSER.DAT.LOG1", "/Windows/x.TxR.blf"})
    EXPECT_TRUE(filesystem.count(Record(path))) << path;
  // "$foo" holds its data in the record: resident, whatever its name.
  EXPECT_EQ(pass.skipped.at(Record("/$foo")).reason, "resident");
  // The reason "lsn" appears in two lists with opposite meanings: staged for a changed LSN,
  // skipped for an unchanged one.
  EXPECT_EQ(pass.skipped.at(Record("/streams.bin")).reason, "lsn");
  EXPECT_EQ(pass.skipped.at(unused).reason, "deleted");
  const auto lsnPath = dir_.path() / "scratchlsn";
  EXPECT_EQ(LsnAt(lsnPath, big), 5000u);
  EXPECT_EQ(LsnAt(lsnPath, Record("/Users/Default/NTUSER.DAT")), 0u);  // "filesystem": no LSN written
  EXPECT_EQ(LsnAt(lsnPath, unused), 0u);
}

TEST_F(FileSystemDeltaTest, WithoutTheTransmitFlagEveryRecordIsSentAndNoLsnWritten) {
  PatchAllLsns();
  std::map<std::uint64_t, std::uint64_t> previous;
  for (std::uint64_t r : inUse_) previous[r] = 1000 + r;
  // The previous LSNs match the image, so with the flag set the unchanged files would be skipped.
  // Passing false has to make that comparison irrelevant, while the ignore rule still applies.
  Pass pass = Run(previous, Patterns({R"(big\.bin)"}), false);
  ASSERT_TRUE(pass.result);
  EXPECT_TRUE(Records(pass.skipped, "lsn").empty());
  EXPECT_TRUE(Records(pass.staged, "lsn").count(Record("/streams.bin")));
  EXPECT_EQ(pass.ignored.at(Record("/big.bin")).reason, "rule");
  // One comparison of the whole file covers every record: it has to be as Run created it, all
  // zeros.
  EXPECT_EQ(testbed::ReadAll(dir_.path() / "scratchlsn"), std::string(records_ * 8, '\0'));
}

TEST_F(FileSystemDeltaTest, AStopStillFlushesTheQueuedLsnsAndSucceeds) {
  PatchAllLsns();
  const std::uint64_t hive = Record("/Users/Default/NTUSER.DAT");
  const std::uint64_t big = Record("/big.bin");
  // The walk goes up by record number, so the lower of the two files is decided first and the
  // other is still ahead when the stop comes.
  const std::uint64_t stopAt = std::min(hive, big);
  Pass pass = Run(std::map<std::uint64_t, std::uint64_t>{}, {}, true, [&](ChangeDetectionRequest& request) {
    // Called during the pass once a record is decided, so the stop falls between that record and
    // the next.
    request.afterRecord = [&, stopAt](std::int64_t r) {
      if (static_cast<std::uint64_t>(r) == stopAt) stop_.Set();
    };
  });
  ASSERT_TRUE(pass.result);
  // The LSN was queued before the stop and still has to reach the file, or the next backup would
  // not know this record was sent.
  EXPECT_EQ(LsnAt(dir_.path() / "scratchlsn", stopAt), 1000 + stopAt);
  // The map is ordered by record, so its last key is the highest record that was staged.
  EXPECT_EQ(pass.staged.rbegin()->first, stopAt);  // nothing after the stop was decided
  EXPECT_EQ(LsnAt(dir_.path() / "scratchlsn", std::max(hive, big)), 0u);
}

// Files inside a shadow copy as the storage layer's snapshot file view gives them.
TEST_F(FileSystemDeltaTest, SnapshotFilesAreDescribedFromTheCopysImage) {
  testbed::SetShadowCopyFaults(root_.path(), R"({"C:": {"denied_files": ["\\Windows\\x.TxR.blf"]}})");
  const std::wstring copy = Snapshot();
  const std::string big = testbed::RunProgram({"ntfscat", volume_.image.string(), "big.bin"}).out;
  // Guards against a failed or empty dump, which would make the size comparison below meaningless.
  ASSERT_GT(big.size(), 100000u);
  struct Case {
    const wchar_t* path;
    std::uint32_t access, flags;
    std::uint32_t error;
    std::uint64_t record;  // with the error 0
    bool directory;
  };
  constexpr std::uint32_t kRead = winsim::kGenericRead, kBackup = winsim::kFileFlagBackupSemantics;
  // The odd spellings are deliberate: paths are found whatever their case, and a folder may end in
  // a backslash. A missing file and a missing parent folder give different errors.
  const Case cases[] = {
      {L"\\big.bin", kRead, 0, 0, Record("/big.bin"), false},
      {L"\\users\\DEFAULT\\ntuser.dat", kRead, kBackup, 0, Record("/Users/Default/NTUSER.DAT"), false},
      {L"\\Many\\", kRead, kBackup, 0, Record("/Many"), true},
      {L"\\Many", kRead, 0, winsim::kErrorAccessDenied, 0, false},  // a folder needs backup semantics
      {L"\\missing.txt", kRead, kBackup, winsim::kErrorFileNotFound, 0, false},
      {L"\\NoFolder\\missing.txt", kRead, kBackup, winsim::kErrorPathNotFound, 0, false},
      {L"\\big.bin\\x", kRead, kBackup, winsim::kErrorPathNotFound, 0, false},  // a file is no folder
      {L"\\WINDOWS\\x.txr.blf", kRead, kBackup, winsim::kErrorAccessDenied, 0, false},  // the deny list
      {L"\\big.bin", kRead | winsim::kGenericWrite, 0, winsim::kErrorWriteProtect, 0, false},
  };
  for (const Case& c : cases) {
    const std::wstring path = copy + c.path;
    SCOPED_TRACE(winsim::WideToUtf8(path));
    winsim::StorageHandle file;
    ASSERT_EQ(winsim::CreateFileW(path, c.access, winsim::kFileShareRead, winsim::kOpenExisting, c.flags, &file), c.error);
    // An expected failure leaves no file to ask about.
    if (c.error != 0) continue;
    winsim::ByHandleFileInformation info;
    ASSERT_EQ(winsim::GetFileInformationByHandle(file, &info), 0u);
    // The record number is 48 bits wide: 16 from the low part of the high half and 32 from the low
    // half. A high half of 0x00050000 with low half 42 is record 42 with sequence number 5.
    EXPECT_EQ((std::uint64_t{info.fileIndexHigh & 0xFFFF} << 32 | info.fileIndexLow), c.record);
    EXPECT_NE(info.fileIndexHigh >> 16, 0u);  // the record's sequence number
    EXPECT_EQ((info.fileAttributes & 0x10) != 0, c.directory);
    if (!c.directory) {
      EXPECT_EQ(info.fileAttributes & 0x10, 0u);
    }
    std::uint64_t size = 0;
    ASSERT_EQ(winsim::GetFileSizeEx(file, &size), 0u);
    // The size has to agree between the two calls that report it, once as two halves and once as a
    // single value.
    EXPECT_EQ(std::uint64_t{info.fileSizeHigh} << 32 | info.fileSizeLow, size);
    if (c.record == Record("/big.bin")) {
      EXPECT_EQ(size, big.size());
    }
    char byte = 0;
    std::uint32_t done = 0;
    // This view describes a file but does not give its data: a read is refused even on a handle
    // opened for reading.
    EXPECT_EQ(winsim::ReadFile(file, &byte, 1, &done), winsim::kErrorInvalidFunction);
  }
}

// The forced-files pass through the product's own opener: a writer's file on the volume is sent and
// decided once, one an ignore rule names has its data ignored; a missing one is passed over
// silently; one that cannot be opened is warned about; a folder is skipped.
TEST_F(FileSystemDeltaTest, ForcedFilesAreSentThroughTheSnapshotFileView) {
  testbed::SetShadowCopyFaults(root_.path(), R"({"C:": {"denied_files": ["\\Windows\\x.TxR.blf"]}})");
  PatchAllLsns();
  std::map<std::uint64_t, std::uint64_t> previous;
  for (std::uint64_t r : inUse_) previous[r] = 1000 + r;  // nothing changed since the last backup
  // Run takes a second snapshot of its own. The image does not change in between, so a record
  // number found through this copy is valid in the other.
  const std::wstring device = Snapshot();
  writer_parser::CWriterHelper helper;
  // One path for each outcome: sent, missing file, missing folder, denied, folder, and ignored by
  // rule. The lower-case c: also has to match the mount point C:\.
  std::vector<std::wstring> files = {L"C:\\big.bin", L"c:\\missing.txt", L"C:\\NoFolder\\missing.txt",
                                     L"C:\\Windows\\x.TxR.blf", L"C:\\Many", L"C:\\streams.bin"};
  helper.AddFiles(files);
  VolumeEx volume;
  // MapToSnapshots ties these together: the mount point finds the volume of a path, and the
  // volume's name finds the snapshot's device. The names on both sides have to agree.
  volume_ex::SetObjectName(volume, volume_.volumeName);
  volume.volume.mountPointNames = {"C:\\"};
  SnapshotInfo snapshot;
  snapshot.sourceVolumeName = winsim::WideToUtf8(volume_.volumeName);
  snapshot.shadowCopyDeviceName = winsim::WideToUtf8(device);
  helper.MapToSnapshots({volume}, {snapshot});
  // Without this check a failed mapping would leave the forced pass nothing to do, and the later
  // failures would not say why.
  ASSERT_EQ(helper.filesByVolume().size(), 1u);

  std::vector<std::int64_t> decided;
  Pass pass = Run(previous, Patterns({R"(streams\.bin)"}), true, [&](ChangeDetectionRequest& request) {
    request.writerHelper = &helper;
    // The hook reports the walk's decisions and not those of the forced pass, so a forced record
    // must not turn up here.
    request.afterRecord = [&](std::int64_t r) { decided.push_back(r); };
  });
  ASSERT_TRUE(pass.result);
  const std::uint64_t big = Record("/big.bin");
  EXPECT_EQ(pass.staged.at(big).reason, "writer");
  // A forced file is listed with its exact length in bytes, unlike the ignored one, which is
  // counted in whole clusters.
  EXPECT_EQ(pass.staged.at(big).bytes, std::to_string(testbed::RunProgram({"ntfscat", volume_.image.string(), "big.bin"}).out.size()));
  EXPECT_EQ(pass.userFiles.at(big).reason, "writer");
  EXPECT_EQ(pass.skipped.count(big), 0u);  // the walk left it alone: not "lsn" as well
  EXPECT_EQ(std::count(decided.begin(), decided.end(), static_cast<std::int64_t>(big)), 0);
  // The value equals the previous one, yet it has to be written again: the new file starts as
  // zeros and does not carry old LSNs over.
  EXPECT_EQ(LsnAt(dir_.path() / "scratchlsn", big), 1000 + big);
  std::uint64_t clusters = 0;
  for (std::int64_t c = 0; c < pass.include->GetSize(); ++c) clusters += pass.include->Get(c) ? 1 : 0;
  // A lower bound only, since the walk adds the clusters of metadata, indexes and registry files.
  EXPECT_GE(clusters, manifest_.at("/big.bin").clusters);

  const std::string text = log_->Text();
  EXPECT_NE(text.find("Warning: Failed to open file to force a block scan for changes: " + winsim::WideToUtf8(device) +
                      "\\Windows\\x.TxR.blf (0x00000005) \r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("missing.txt"), std::string::npos);  // silent
  EXPECT_EQ(text.find("Warning: Failed to get file information"), std::string::npos);
  // A forced file an ignore rule names keeps its data out and is decided once as well.
  const std::uint64_t streams = Record("/streams.bin");
  EXPECT_EQ(pass.ignored.at(streams).reason, "rule");
  EXPECT_EQ(pass.userFiles.at(streams).reason, "metadata");  // after "ignore rule"
  EXPECT_EQ(pass.skipped.count(streams), 0u);
  EXPECT_EQ(LsnAt(dir_.path() / "scratchlsn", streams), 0u);
  EXPECT_GT(pass.ignore->Count(), 0);
  // The folder and the denied file are the walk's: an index, and a registry log that did not change.
  EXPECT_EQ(pass.staged.at(Record("/Many")).reason, "index");
  EXPECT_EQ(pass.staged.at(Record("/Windows/x.TxR.blf")).reason, "filesystem");
  // Two records have lines here, big.bin and streams.bin; the files decided by the walk add none.
  EXPECT_EQ(pass.userFiles.size(), 2u);
}

}  // namespace

namespace {

TEST_F(FileSystemDeltaTest, UnreadableInUseRecordsAreClearedCountedAndWarnedOnce) {
  PatchAllLsns();
  // Two records without a FILE signature, and one torn by a crash: its second sector from an older
  // write, ending with the previous update sequence number. The torn one counts as changed (LSN 0).
  const std::uint64_t unsigned_[] = {Record("/big.bin"), Record("/Users/Default/NTUSER.DAT")};
  const std::uint64_t torn = Record("/streams.bin");
  {
    // The block closes the stream, so the damage is in the image before Run takes its snapshot.
    std::fstream image(volume_.image, std::ios::in | std::ios::out | std::ios::binary);
    for (std::uint64_t r : unsigned_) {
      image.seekp(static_cast<std::streamoff>(testbed::RecordImageOffset(volume_.image, r)));
      image.write("XXXX", 4);  // no FILE signature
    }
    const auto at = static_cast<std::streamoff>(testbed::RecordImageOffset(volume_.image, torn));
    unsigned char header[8] = {};
    image.seekg(at);
    image.read(reinterpret_cast<char*>(header), sizeof header);
    unsigned char usn[2] = {};
    // Bytes 4 and 5 of a record hold the little-endian offset of its update sequence array, whose
    // first two bytes are the update sequence number.
    image.seekg(at + (header[4] | header[5] << 8));
    image.read(reinterpret_cast<char*>(usn), sizeof usn);
    // Adding 0xFFFF and keeping 16 bits subtracts one with wrap-around: 5 becomes 4, and 0 becomes
    // 0xFFFF.
    const unsigned previous = ((usn[0] | usn[1] << 8) + 0xFFFF) & 0xFFFF;
    const char older[2] = {static_cast<char>(previous & 0xFF), static_cast<char>(previous >> 8)};
    // The second 512-byte sector ends at 1024, so its last two bytes start at 1022. They have to
    // equal the update sequence number, and a different value marks the record as torn.
    image.seekp(at + 1022);
    image.write(older, 2);
  }
  Pass pass = Run(std::map<std::uint64_t, std::uint64_t>{}, {}, true);
  ASSERT_TRUE(pass.result);
  // The set puts the numbers in ascending order, the order in which the warning lists them.
  std::set<std::uint64_t> damaged(std::begin(unsigned_), std::end(unsigned_));
  damaged.insert(torn);
  for (std::uint64_t r : damaged) {
    SCOPED_TRACE(r);
    EXPECT_EQ(pass.skipped.at(r).reason, "cleared");
    // No LSN may be stored for a record whose data was not read, or the next backup could take it
    // for unchanged.
    EXPECT_EQ(LsnAt(dir_.path() / "scratchlsn", r), 0u);
  }
  const std::string text = log_->Text();
  EXPECT_NE(text.find("Torn mft record " + std::to_string(torn) + ": "), std::string::npos) << text;
  std::string listed;
  for (std::uint64_t r : damaged) listed += (listed.empty() ? "" : ", ") + std::to_string(r);
  // Three stands for the two unsigned records and the torn one, all in a single warning.
  const std::string warning =
      ": 3 in-use MFT records could not be read; their data is not in this backup (records " + listed + ")";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
}

}  // namespace

namespace {

// Zirovad as a stand-in in the agent folder: records its arguments, then acts as "zirovad_action"
// says: "exit N", or "write" (copies "zirovad_out.bin" to its -of file and exits 0).
class DetectChangedBlocksTest : public FileSystemDeltaTest {
 protected:
  void SetUp() override {
    FileSystemDeltaTest::SetUp();
    folder_ = dir_.path() / "agent";
    std::filesystem::create_directories(folder_);
    // Arguments are recorded one to a line. "write" copies to $7 because the output name is the
    // seventh argument, after the volume, two snapshot ids, -lf, the log name and -of.
    testbed::WriteAll(folder_ / "Zirovad.exe",
                      "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/zirovad_argv.txt\"\n"
                      "act=$(cat \"$d/zirovad_action\")\n"
                      "case \"$act\" in write) cp \"$d/zirovad_out.bin\" \"$d/$7\"; exit 0;; exit*) exit ${act#exit };; esac\n");
    // The script is started as a program, so it needs the execute permission.
    std::filesystem::permissions(folder_ / "Zirovad.exe", std::filesystem::perms::owner_all);
    // The names given to Zirovad, such as 1a2b_3c_delta.bin, are relative. The working directory
    // belongs to the whole process, not just to this object.
    std::filesystem::current_path(folder_);
  }

  struct Outcome {
    std::set<std::int64_t> result, include;
    std::string log;
    bool ran = false;
    std::string argv;
  };
  // Runs DetectChangedBlocks once. `action` tells the script what to do, and `prepare` gets the
  // bitmap size in bits so that it can save state files of a matching or a deliberately wrong
  // size.
  Outcome Detect(std::vector<SnapshotInfo> snapshots, const std::string& action,
                 const std::function<void(std::int64_t bits)>& prepare = {}, bool verify = false) {
    testbed::WriteAll(folder_ / "zirovad_action", action);
    newNTFS reader(Snapshot());
    // The cluster count rounded up to a multiple of eight, the size the real bitmaps have: 1001
    // clusters give 1008 bits.
    const std::int64_t bits = static_cast<std::int64_t>((reader.clusterCount() + 7) / 8) * 8;
    if (prepare) prepare(bits);
    CLsnFile previousLsn, newLsn;
    // The id vol-{1a2b-3c} appears as it is in log lines, while file names use 1a2b_3c. Neither
    // LSN file is opened, as the transmit flag is false.
    ChangeDetectionRequest request(L"\\\\?\\Volume{5e1f0000-0000-1000-0000-000000000001}\\", "vol-{1a2b-3c}", previousLsn,
                                   newLsn, nullptr, Patterns({R"(big\.bin)"}), false, &stop_);
    request.agentFolder = folder_.wstring() + L"/";
    // The captured log keeps growing over a test, so only the text after this point belongs to the
    // call.
    const std::size_t logStart = log_->Text().size();
    const ChangeDetectionResult detected = request.DetectChangedBlocks(
        {.reader = reader, .snapshots = snapshots, .ignorePath = W(folder_ / "ignorebitmap"),
         .previousIgnorePath = W(folder_ / "ignorebitmap_last"), .useZirovad = true, .verifyZirovad = verify});
    EXPECT_TRUE(detected.ok);
    Outcome out;
    out.result = Set(*detected.changed);
    out.log = log_->Text().substr(logStart);
    out.ran = std::filesystem::exists(folder_ / "zirovad_argv.txt");
    if (out.ran) out.argv = testbed::ReadAll(folder_ / "zirovad_argv.txt");
    // Removed so that a later call in the same test cannot mistake this run's arguments for its
    // own.
    std::filesystem::remove(folder_ / "zirovad_argv.txt");
    // The include bitmap of the same pass, for comparison.
    newNTFS again(Snapshot());
    auto include = MakeChunkBitmap(bits / 8, false), ignore = MakeChunkBitmap(bits / 8, false);
    CLsnFile a, b;
    // Uses the same ignore rule but no stop event, so a stop set by the test cannot cut the
    // comparison pass short.
    ChangeDetectionRequest plain(L"v", "vol-{1a2b-3c}", a, b, nullptr, Patterns({R"(big\.bin)"}), false, nullptr);
    EXPECT_TRUE(plain.FileSystemDelta(include.get(), ignore.get(), again, {}));
    out.include = Set(*include);
    ignore_ = Set(*ignore);
    return out;
  }

  // Snapshots differ only by id here and share one device name, which is enough as the script
  // never opens a device.
  static SnapshotInfo Snap(const std::string& id) {
    SnapshotInfo s;
    s.snapshotId = id;
    s.shadowCopyDeviceName = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
    return s;
  }

  std::filesystem::path folder_;
  std::set<std::int64_t> ignore_;
};

const char* kFirstId = "{11111111-2222-3333-4444-555555555555}";
const char* kLastId = "{66666666-7777-8888-9999-000000000000}";

TEST_F(DetectChangedBlocksTest, FallbacksGiveTheIncludeBitmapWithTheirLines) {
  const std::vector<SnapshotInfo> two = {Snap(kFirstId), Snap(kLastId)};
  // Saves an empty bitmap of the right size, which gets a case past the checks of the previous
  // state and on to the step it is about.
  const auto savePrevious = [&](std::int64_t bits) { CChunkBitmap(bits / 8, false).Save(W(folder_ / "ignorebitmap_last")); };
  struct Case {
    std::vector<SnapshotInfo> snapshots;
    std::string action;
    std::function<void(std::int64_t)> prepare;
    std::string line;
    bool ran;
  };
  const std::string prefix = "vol-{1a2b-3c}: Using filesystem delta algorithm instead of zirovad [";
  // `ran` separates refusals made before the program starts from failures of the program or its
  // output. In the last case the malformed id keeps it from starting, and 18446744073709551615 is
  // -1 as an unsigned 64-bit number.
  const Case cases[] = {
      {{Snap(kFirstId)}, "exit 0", savePrevious, prefix + "too few VSS snapshots]", false},
      {two, "exit 0", [&](std::int64_t) { std::filesystem::remove(folder_ / "ignorebitmap_last"); },
       prefix + "previous backup was not zirovad aware]", false},
      {two, "exit 0", [&](std::int64_t) { testbed::WriteAll(folder_ / "ignorebitmap_last", "garbage"); },
       prefix + "could not load zirovad state from prior backup]", false},
      {two, "exit 0", [&](std::int64_t bits) { CChunkBitmap(bits / 8 + 1, false).Save(W(folder_ / "ignorebitmap_last")); },
       prefix + "could not load zirovad state from prior backup]", false},
      {two, "exit 3", savePrevious, prefix + "algorithm failed and returned 3]", true},
      {two, "exit 0",
       [&](std::int64_t bits) {
         savePrevious(bits);
         // A well-formed delta of the right size with every bit set. The script writes nothing, so
         // loading this file would pass for success; the expected failure shows it was not used.
         CChunkBitmap stale(bits / 8, true);
         stale.Save(W(folder_ / "1a2b_3c_delta.bin"));  // left by an earlier run
       },
       prefix + "failed to load algorithm output]", true},
      {two, "write",
       [&](std::int64_t bits) {
         savePrevious(bits);
         testbed::WriteAll(folder_ / "zirovad_out.bin", "garbage");
       },
       prefix + "failed to load algorithm output]", true},
      {two, "write",
       [&](std::int64_t bits) {
         savePrevious(bits);
         // Eight bytes more is 64 clusters too many, so the file itself is valid but does not fit
         // this volume.
         CChunkBitmap(bits / 8 + 8, false).Save(W(folder_ / "zirovad_out.bin"));  // another size
       },
       prefix + "failed to load algorithm output]", true},
      {{Snap(kFirstId), Snap("{x -of /tmp/evil}")}, "exit 0", savePrevious,
       prefix + "algorithm failed and returned 18446744073709551615]", false},
  };
  for (const Case& c : cases) {
    const Outcome out = Detect(c.snapshots, c.action, c.prepare);
    EXPECT_NE(out.log.find(c.line), std::string::npos) << c.line << "\n" << out.log;
    EXPECT_NE(out.log.find("Successfully detected changes using the filesystem delta algorithm"), std::string::npos);
    // Whatever made Zirovad unusable, the answer has to be exactly the bitmap of the filesystem
    // pass.
    EXPECT_EQ(out.result, out.include) << c.line;
    EXPECT_EQ(out.ran, c.ran) << c.line;
    if (c.ran) {
      // The order matters as well as the values: first volume, then the earlier and the later
      // snapshot, then the options.
      EXPECT_EQ(out.argv, std::string("\\\\?\\Volume{5e1f0000-0000-1000-0000-000000000001}\\\n") + kFirstId + "\n" +
                              kLastId + "\n-lf\nZirovad_1a2b_3c_log.txt\n-of\n1a2b_3c_delta.bin\n");
    }
  }
}

class TracedDetectChangedBlocksTest : public DetectChangedBlocksTest {
 protected:
  // Set here because SetUp reads the flag, and SetUp runs after construction.
  TracedDetectChangedBlocksTest() { traced_ = true; }

  // The texts of every event 522 the provider wrote.
  static std::vector<std::vector<std::string>> ZirovadEvents() {
    std::vector<std::vector<std::string>> out;
    // The log holds one JSON object on each line and keeps the events of all earlier calls in the
    // test.
    std::ifstream in(winsim::etw::EventLogPath(*winsim::etw::ParseGuid(etw_tables::kProviderGuid)));
    for (std::string line; std::getline(in, line);) {
      picojson::value event;
      EXPECT_EQ(winsim::json::Parse(line, event), "") << line;
      // The type is checked before the id is read, because get() needs an object.
      if (!event.is<picojson::object>() || event.get("id").to_str() != "522") continue;
      std::vector<std::string> texts;
      for (const picojson::value& text : event.get("strings").get<picojson::array>()) {
        std::string t = text.to_str();
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        texts.push_back(t);
      }
      out.push_back(texts);
    }
    return out;
  }
};

// Only a Zirovad that failed raises the notification event; an unusable output falls back quietly.
TEST_F(TracedDetectChangedBlocksTest, AFailedZirovadRaisesEvent522WithItsExitCode) {
  const auto previous = [&](std::int64_t bits) {
    CChunkBitmap(bits / 8, false).Save(W(folder_ / "ignorebitmap_last"));
    // Garbage serves both runs: "write" delivers it as output that cannot be loaded, and "exit 3"
    // never copies it.
    testbed::WriteAll(folder_ / "zirovad_out.bin", "garbage");
  };
  EXPECT_TRUE(Detect({Snap(kFirstId), Snap(kLastId)}, "write", previous).ran);
  // Has to be checked before the second run, since the log is cumulative and could not tell
  // afterwards which run wrote an event.
  EXPECT_TRUE(ZirovadEvents().empty());
  EXPECT_TRUE(Detect({Snap(kFirstId), Snap(kLastId)}, "exit 3", previous).ran);
  const std::vector<std::vector<std::string>> events = ZirovadEvents();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 2u);
  EXPECT_EQ(events[0][0], "Zirovad encountered errors during backup");
  EXPECT_EQ(events[0][1], "Errors encountered determining changed block map. Error code: 3");
}

TEST_F(DetectChangedBlocksTest, ZirovadResultIsChangesAndNewlyIncludedLessIgnored) {
  std::int64_t size = 0;
  // Zirovad reports every cluster of the first half as changed; cluster 0 was ignored last time and
  // is included now; the last cluster was ignored and is not included.
  const Outcome out = Detect({Snap(kFirstId), Snap(kLastId)}, "write", [&](std::int64_t bits) {
    // Handed out of the callback, as the size is known only once Detect has opened its reader.
    size = bits;
    CChunkBitmap previous(bits / 8, false);
    previous.BitmapSet(0);
    previous.BitmapSet(bits - 1);
    previous.Save(W(folder_ / "ignorebitmap_last"));
    CChunkBitmap delta(bits / 8, false);
    // The end is exclusive, as the loop over `expected` below shows: with 1008 bits this sets
    // clusters 1 to 503. Cluster 0 stays out, so it can only come from the previous ignore bitmap.
    delta.SetRange(std::int64_t{1}, bits / 2);
    delta.Save(W(folder_ / "zirovad_out.bin"));
  });
  ASSERT_NE(out.log.find("Successfully detected changes using the zirovad algorithm"), std::string::npos) << out.log;
  ASSERT_FALSE(ignore_.empty());
  std::set<std::int64_t> expected;
  // A cluster ignored last time was never sent, so it has to be sent once it is included, even if
  // Zirovad saw no change in it.
  if (out.include.count(0)) expected.insert(0);
  if (out.include.count(size - 1)) expected.insert(size - 1);
  for (std::int64_t c = 1; c < size / 2; ++c) expected.insert(c);
  // Taken out last, so that ignoring wins over both ways of getting in.
  for (std::int64_t c : ignore_) expected.erase(c);  // ignored clusters are out, though changed
  // Makes sure the newly included case really occurred; otherwise the comparison below would pass
  // without testing it.
  EXPECT_TRUE(expected.count(0));
  EXPECT_EQ(out.result, expected);
  EXPECT_EQ(testbed::ReadAll(folder_ / "1a2b_3c_delta.bin"), testbed::ReadAll(folder_ / "zirovad_out.bin"));
}

TEST_F(DetectChangedBlocksTest, TheVerificationRunKeepsItsReportAndChangesNothing) {
  // Leaves a report under the name the agent looks for and exits with 4, so the test can follow
  // both the file and the exit code.
  testbed::WriteAll(folder_ / "Zirovad_Test.exe",
                    "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s ' \"$@\" > \"$d/test_argv.txt\"\n"
                    "echo report > \"$d/1a2b_3c_affected1.txt\"\nexit 4\n");
  std::filesystem::permissions(folder_ / "Zirovad_Test.exe", std::filesystem::perms::owner_all);
  const Outcome out = Detect({Snap(kFirstId), Snap(kLastId)}, "write", [&](std::int64_t bits) {
    CChunkBitmap(bits / 8, false).Save(W(folder_ / "ignorebitmap_last"));
    CChunkBitmap(bits / 8, false).Save(W(folder_ / "zirovad_out.bin"));
  }, true);
  EXPECT_NE(out.log.find("vol-{1a2b-3c}: Verifying zirovad algorithm results... "), std::string::npos);
  EXPECT_NE(out.log.find("vol-{1a2b-3c}: Verification finished with result: 4l "), std::string::npos) << out.log;
  // The exit code 4 of the verification does not trigger a fallback: the Zirovad result stays in
  // use.
  EXPECT_NE(out.log.find("Successfully detected changes using the zirovad algorithm"), std::string::npos);
  // Both device arguments are the same because Snap gives each snapshot one fixed device name.
  EXPECT_EQ(testbed::ReadAll(folder_ / "test_argv.txt"),
            "-op 2 -dl \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1 -dc "
            "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1 -bd 1a2b_3c_delta.bin -of 1a2b_3c ");
  // The report is found under a new name, with "zirovad" and a number in it.
  EXPECT_EQ(testbed::ReadAll(folder_ / "1a2b_3c_affected_zirovad.0.txt"), "report\n");
}

// The used clusters come back only when asked for and no stop was requested: the volume's allocated
// clusters less the ignored data, beside the changed ones.
TEST_F(DetectChangedBlocksTest, TheUsedClustersAreTheAllocatedOnesLessTheIgnored) {
  const struct {
    bool want;
    bool stop;
  } cases[] = {{true, false}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "want " << c.want << " stop " << c.stop);
    // Set before the call, so the stop is already there when detection begins.
    if (c.stop) stop_.Set();
    newNTFS reader(Snapshot());
    CLsnFile previousLsn, newLsn;
    ChangeDetectionRequest request(L"v", "vol-{1a2b-3c}", previousLsn, newLsn, nullptr, Patterns({R"(big\.bin)"}),
                                   false, &stop_);
    request.agentFolder = folder_.wstring() + L"/";
    // No snapshots and no Zirovad are given, so the changed clusters come from the filesystem pass
    // alone.
    const ChangeDetectionResult detected = request.DetectChangedBlocks(
        {.reader = reader, .ignorePath = W(folder_ / "ignorebitmap"),
         .previousIgnorePath = W(folder_ / "ignorebitmap_last"), .wantUsed = c.want});
    // The event keeps its state between rounds, so it is cleared before any check can leave the
    // loop body.
    stop_.Reset();
    ASSERT_TRUE(detected.ok);
    ASSERT_TRUE(detected.changed);
    ASSERT_EQ(detected.used != nullptr, c.want && !c.stop);
    if (!detected.used) continue;
    CChunkBitmap ignored(0, false);
    // DetectChangedBlocks saved this bitmap during the call; it holds the data clusters of
    // big.bin.
    ASSERT_TRUE(ignored.Load(W(folder_ / "ignorebitmap")));
    ASSERT_GT(ignored.Count(), 0);
    // Allocated among the clusters the boot sector counts, as the volume's bitmap answers.
    std::set<std::int64_t> expected = Allocated(static_cast<std::int64_t>(reader.volumeData().TotalClusters));
    // Ignored clusters are allocated as well, so they have to be taken out by hand to get the
    // expected set.
    for (std::int64_t cluster : Set(ignored)) expected.erase(cluster);
    EXPECT_EQ(Set(*detected.used), expected);
  }
}

TEST_F(DetectChangedBlocksTest, AStopBeforeTheStartRunsNoZirovadAndTakesTheIncludeBitmap) {
  const Outcome out = Detect({Snap(kFirstId), Snap(kLastId)}, "write", [&](std::int64_t bits) {
    CChunkBitmap(bits / 8, false).Save(W(folder_ / "ignorebitmap_last"));
    // Both files have every bit set, so using either of them would show up as a result that is not
    // empty.
    CChunkBitmap(bits / 8, true).Save(W(folder_ / "zirovad_out.bin"));
    CChunkBitmap(bits / 8, true).Save(W(folder_ / "1a2b_3c_delta.bin"));  // stale
    // Set inside the callback, after the reader is open but before DetectChangedBlocks is called.
    stop_.Set();
  });
  EXPECT_FALSE(out.ran);
  EXPECT_TRUE(out.result.empty());  // the walk stopped at once: the include bitmap of what was decided
  EXPECT_NE(out.log.find("Successfully detected changes using the filesystem delta algorithm"), std::string::npos);
  // The old delta is removed even when Zirovad is not started, so a later run cannot pick it up.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "1a2b_3c_delta.bin"));
}

// The real Zirovad.exe beside DetectChangedBlocks: the agent's folder is the Zirovad fixture's working
// directory (its listing, the snapshot tool, the program linked in), the records those of L and C.
TEST(ZirovadChangeDetectionTest, TheResultIsZirovadsDeltaLessTheIgnoredClusters) {
  testbed::vss::ZirovadFixture fixture;
  testbed::LogCapture log;
  testbed::vss::InstallZirovad(fixture.work);
  // Remembered because the working directory is shared by the whole process and other tests depend
  // on it.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(fixture.work);
  std::vector<SnapshotInfo> snapshots;
  std::ifstream listing(fixture.work / "snapshots.txt");
  ParseSnapshotListing(listing, &snapshots);
  ASSERT_EQ(snapshots.size(), 2u);
  // The listing has to give the earlier snapshot first and the current one second, the order in
  // which they are passed on.
  ASSERT_EQ(snapshots[0].snapshotId, fixture.last.id);
  ASSERT_EQ(snapshots[1].snapshotId, fixture.current.id);

  newNTFS reader(fixture.current.Device());
  const auto bytes = static_cast<std::int64_t>((reader.clusterCount() + 7) / 8);
  // An empty bitmap of the right size counts as state from an earlier backup, and with nothing
  // ignored last time it adds no clusters to the result.
  ASSERT_TRUE(CChunkBitmap(bytes, false).Save(W(fixture.work / "ignorebitmap_last")));
  CLsnFile previousLsn, newLsn;
  winsim::Event stop{winsim::Event::ResetMode::kManual, false};
  // new.bin, written between L and C, is in Zirovad's delta and ignored by the pass.
  ChangeDetectionRequest request(fixture.volume, fixture.volumeGuid, previousLsn, newLsn, nullptr,
                                 Patterns({R"(new\.bin)"}), false, &stop);
  request.agentFolder = fixture.work.wstring() + L"/";
  const ChangeDetectionResult detected = request.DetectChangedBlocks(
      {.reader = reader, .snapshots = snapshots, .ignorePath = W(fixture.work / "ignorebitmap"),
       .previousIgnorePath = W(fixture.work / "ignorebitmap_last"), .useZirovad = true});
  // Put back before the checks below, since a failed ASSERT returns from the test at once.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(detected.ok);
  ASSERT_TRUE(detected.changed);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Successfully detected changes using the zirovad algorithm"), std::string::npos) << text;

  CChunkBitmap delta(0, false), ignored(0, false);
  ASSERT_TRUE(delta.Load(W(fixture.work / (fixture.q + "_delta.bin"))));
  ASSERT_TRUE(ignored.Load(W(fixture.work / "ignorebitmap")));
  // An empty delta would let the comparison below pass without proving anything.
  ASSERT_GT(delta.Count(), 0);
  std::set<std::int64_t> expected;
  // With nothing newly included, the result is simply the delta without the clusters ignored now.
  delta.ForEachSet([&](std::int64_t c) {
    if (!ignored.Get(c)) expected.insert(c);
  });
  std::set<std::int64_t> result;
  detected.changed->ForEachSet([&](std::int64_t c) { result.insert(c); });
  EXPECT_EQ(result, expected);
  // Strictly smaller, which shows that the ignored clusters and the delta overlap and the
  // subtraction was really put to use.
  EXPECT_LT(result.size(), static_cast<std::size_t>(delta.Count())) << "the pass ignored some of Zirovad's clusters";
}

}  // namespace
