// OpenControlFiles over real files in the agent folder, with the digests downloaded from the
// appliance stand-in's digest stream through the real pool: the decision table of resume checks,
// downloads, repairs, sizes and scratch copies.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>

#include "agent/transfer/control_state/tests/control_state_fixture.h"
#include "common/config/config_file.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "winsim/files/faulty_file_system.h"

namespace control_test {
namespace {

// With 32 bytes a digest and 8 bytes an LSN record, the hash files are 1280 bytes long and the LSN
// files 128.
constexpr std::int64_t kBlocks = 40;
constexpr std::int64_t kLsns = 16;
// 131072 bytes. One 32-byte digest stands for 65536 bytes of volume, a ratio of 2048, so the
// volume's digests begin at byte 64 of the appliance's digest stream.
constexpr std::uint64_t kStart = 2 * kBlock;
// Block 3 is put on the appliance and block 7 is not (7 % 3 is 1). Against downloaded digests only
// block 3 can show that zeroing happened; against the filled main file both do.
const std::set<std::int64_t> kPending = {3, 7};
// Two different fills, so that the bytes found after a pass tell whether they came from the main
// or the scratch file.
constexpr unsigned char kMainFill = 0xAB, kScratchFill = 0xCD;

std::string RandomBlock(unsigned seed) {
  // The generator is seeded with the block number, so a block has the same content in each run and
  // differs from its neighbours.
  std::mt19937 random(seed);
  std::string bytes(static_cast<std::size_t>(kBlock), '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class OpenControlFilesTest : public ControlStateTest {
 protected:
  // Blocks 0..39 of the volume on the appliance at kStart, every third one never put.
  void PutVolume() {
    // Leaves out blocks 1, 4, 7 up to 37. The last block is put whatever its remainder, so the
    // image reaches the end of the volume.
    for (std::int64_t i = 0; i < kBlocks; ++i)
      if (i % 3 != 1 || i == kBlocks - 1) Put(static_cast<std::int64_t>(kStart) + i * kBlock, RandomBlock(static_cast<unsigned>(i)));
  }
  // The digests the appliance holds for the volume's blocks, by b3sum of its image; zero where no
  // block was put.
  std::string OracleDigests() {
    // Blocks that were never put get their zero digest by hand: hashing a run of zero bytes gives
    // a digest that is not zero, so b3sum cannot be asked about them.
    const std::string image = appliance_->VolumeFile(VolumeId()).string();
    std::string digests;
    for (std::int64_t i = 0; i < kBlocks; ++i)
      digests += i % 3 != 1 || i == kBlocks - 1 ? B3sumOfBlock(image, static_cast<std::int64_t>(kStart) + i * kBlock)
                                                : std::string(32, '\0');
    return digests;
  }
};

TEST_F(OpenControlFilesTest, FirstBackupTakesTheAppliancesDigests) {
  PutVolume();
  const std::string oracle = OracleDigests();
  // B3sumOfBlock returns an empty string on failure, which would shift the digests after it; the
  // size check catches that before anything is compared.
  ASSERT_EQ(oracle.size(), static_cast<std::size_t>(kBlocks * 32));
  // The stand-in's stream equals the oracle at start offset / 2048.
  EXPECT_TRUE(appliance_->DigestStream(VolumeId()).substr(kStart / 2048, oracle.size()) == oracle);
  // Nothing is on disk for the volume yet, so the digests have to come from the appliance. The
  // download ends up as the hash file, the scratch hash is a copy of it, and the download file is
  // gone afterwards.
  auto files = Files(Defaults(kStart));
  ASSERT_EQ(files->OpenControlFiles(kLsns, kBlocks), 0) << LogText();
  EXPECT_TRUE(FileBytes(files->paths().hash) == oracle);
  EXPECT_TRUE(FileBytes(files->paths().scratchHash) == oracle);
  EXPECT_FALSE(FileBytes(files->paths().downloadHash));
  std::vector<std::string> gets;
  for (const auto& e : appliance_->Journal())
    if (e.method == "get") gets.push_back(e.Arg("params"));
  // One request fetches the whole range, and its offset is in the digest stream, not in the
  // volume: 131072 / 2048 = 64.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_NE(gets[0].find("dataOffset=64"), std::string::npos) << gets[0];
  // The compared file reads the downloaded digests.
  CHash stored;
  // Record 5 is bytes 160 to 191 of the file. Block 5 was put (5 % 3 is 2), so its digest is a
  // real one and not the zero of a skipped block.
  ASSERT_TRUE(files->comparedHashFile()->ReadRecord(5, stored));
  EXPECT_TRUE(std::string(stored.bytes.begin(), stored.bytes.end()) == oracle.substr(5 * 32, 32));
}

// What a hash file is expected to hold: kMain is the fill the row placed, kAppliance the
// downloaded digests, and kZeros a file of full size without a known digest.
enum class Hash { kAbsent, kAppliance, kMain, kZeros };
// kCorrupt places a file that exists but does not load as a bitmap, which a resumed pass and a
// fresh one treat differently.
enum class Bitmap { kNone, kLoadable, kCorrupt };
enum class Appliance { kClean, kDirty, kUnreachable };
// An empty state file is kept apart from a missing one because both must end a resume, by way of
// different input.
enum class State { kNone, kEmpty, kPresent };

// One case of the table: the files, marks and fault set up before the pass, then what is expected
// after it. The defaults describe a plain first backup with no files and a clean appliance, so a
// row names only what differs from that.
struct Row {
  const char* name;
  bool resume = false;
  bool singleHash = false;
  bool transmitVolume = true;
  // Sizes are counted in records so that a row can be off by exactly one: kBlocks - 1 gives a hash
  // file of 1248 bytes where 1280 are needed.
  std::optional<std::int64_t> hash{}, lsn{}, scratchHash{}, scratchLsn{};  // records; none: absent
  State state = State::kNone;
  Bitmap bitmap = Bitmap::kNone;
  Appliance appliance = Appliance::kClean;
  // A file call that fails with EACCES on paths containing the text.
  std::optional<std::pair<winsim::FileCall, std::string>> fault{};
  // Expected.
  int result = 0;
  bool resumeAfter = false;
  Hash hashAfter = Hash::kAppliance;
  bool pendingZeroed = false;  // the bitmap's blocks carry zero digests in hash
  std::optional<Hash> scratchHashAfter = Hash::kAppliance;  // none: absent; kMain: the scratch fill kept
  bool filesSized = true;     // lsn and scratchlsn exist with their sizes
  bool bitmapAfter = false;
  bool stateReset = false;  // the state file holds the reset values
  // Files starts with three snapshot records; a row that falls back to a full scan, or loses its
  // control files to a bad bitmap, expects only one to remain.
  std::size_t snapshotsAfter = 3;
  // Pieces of text that the log of this row must hold, and below them pieces that it must not
  // hold; the latter prove that a branch was not taken.
  std::vector<std::string> lines{};
  std::vector<std::string> absentLines{};
};

TEST_F(OpenControlFilesTest, DecisionTable) {
  // The volume is put once for the whole table. Clean resets the appliance's marks between rows
  // but the blocks stay, so one set of oracle digests serves each row.
  PutVolume();
  const std::string appliance = OracleDigests();
  // The first two phrases tell the two failed resumes apart: a full scan when the main hash or LSN
  // file has the wrong size, and starting over when only the state file or the scratch files are
  // unusable.
  const std::string fullScan = "A full scan backup will be attempted instead. (volume: ";
  const std::string startingOver = "Starting over. (volume: ";
  const std::string fixing = ": fixing hash file.";
  // Example: a resume with 39 of 40 main digests gives up its files, downloads the digests again,
  // zeroes blocks 3 and 7, resets the state and keeps one snapshot. With 41 scratch digests
  // instead, the main file stays as it was, the scratch file is made anew from it, and nothing is
  // downloaded. A failed download, other than from an unreachable appliance, is no error: the pass
  // goes on with zero digests, so no block matches.
  const Row rows[] = {
      {.name = "first backup", .lines = {"Downloading hash file for ", "Allocating hash file for ",
                                         "Creating scratch hash file for "},
       .absentLines = {"Unexpected hash bin file size", fixing}},
      {.name = "unreachable appliance", .appliance = Appliance::kUnreachable, .result = 2, .hashAfter = Hash::kAbsent,
       .scratchHashAfter = std::nullopt, .filesSized = false,
       .lines = {"Cannot connect to server to download hash file for "}},
      {.name = "dirty download repaired from the transfer bitmap", .bitmap = Bitmap::kLoadable,
       .appliance = Appliance::kDirty, .pendingZeroed = true, .bitmapAfter = true,
       .lines = {fixing}, .absentLines = {"Ignoring hash file download result."}},
      {.name = "dirty without a transfer bitmap: nothing taken", .appliance = Appliance::kDirty,
       .hashAfter = Hash::kZeros, .scratchHashAfter = Hash::kZeros,
       .lines = {"Unexpected hash bin file size download for "}},
      {.name = "dirty download whose move fails is ignored", .bitmap = Bitmap::kLoadable,
       .appliance = Appliance::kDirty, .fault = {{winsim::FileCall::rename, "_dlhash.bin ->"}}, .hashAfter = Hash::kZeros,
       .scratchHashAfter = Hash::kZeros, .bitmapAfter = true,
       .lines = {"cannot move download", "Ignoring hash file download result."}},
      {.name = "a download that cannot be flushed is ignored", .fault = {{winsim::FileCall::sync, "_dlhash.bin"}},
       .hashAfter = Hash::kZeros, .scratchHashAfter = Hash::kZeros,
       .lines = {"cannot flush download", "Ignoring hash file download result."},
       .absentLines = {"cannot move download"}},
      {.name = "resume with a hash of the wrong size", .resume = true, .hash = kBlocks - 1, .lsn = kLsns,
       .scratchHash = kBlocks, .scratchLsn = kLsns, .state = State::kPresent, .bitmap = Bitmap::kLoadable,
       .pendingZeroed = true, .bitmapAfter = true, .stateReset = true, .snapshotsAfter = 1,
       .lines = {fullScan, "Unexpected size for file: "}},
      {.name = "resume with an LSN file of the wrong size", .resume = true, .hash = kBlocks, .lsn = kLsns + 1,
       .scratchHash = kBlocks, .scratchLsn = kLsns, .state = State::kPresent, .bitmap = Bitmap::kLoadable,
       .pendingZeroed = true, .bitmapAfter = true, .stateReset = true, .snapshotsAfter = 1, .lines = {fullScan}},
      {.name = "resume without a state file", .resume = true, .hash = kBlocks, .lsn = kLsns, .scratchHash = kBlocks,
       .scratchLsn = kLsns, .bitmap = Bitmap::kLoadable, .hashAfter = Hash::kMain, .pendingZeroed = true,
       .scratchHashAfter = Hash::kMain, .bitmapAfter = true, .stateReset = true, .lines = {startingOver, fixing},
       .absentLines = {fullScan, "Downloading hash file"}},
      {.name = "resume with an empty state file", .resume = true, .hash = kBlocks, .lsn = kLsns,
       .scratchHash = kBlocks, .scratchLsn = kLsns, .state = State::kEmpty, .hashAfter = Hash::kMain,
       .scratchHashAfter = Hash::kMain, .stateReset = true, .lines = {startingOver}},
      {.name = "resume with a scratch hash of the wrong size", .resume = true, .hash = kBlocks, .lsn = kLsns,
       .scratchHash = kBlocks + 1, .scratchLsn = kLsns, .state = State::kPresent, .hashAfter = Hash::kMain,
       .scratchHashAfter = Hash::kMain, .stateReset = true, .lines = {startingOver}},
      {.name = "resume holds", .resume = true, .hash = kBlocks, .lsn = kLsns, .scratchHash = kBlocks,
       .scratchLsn = kLsns, .state = State::kPresent, .bitmap = Bitmap::kLoadable, .resumeAfter = true,
       .hashAfter = Hash::kMain, .scratchHashAfter = Hash::kMain, .bitmapAfter = true,
       .absentLines = {startingOver, fullScan, fixing, "Creating scratch"}},
      {.name = "single-hash resume needs no scratch hash", .resume = true, .singleHash = true, .hash = kBlocks,
       .lsn = kLsns, .scratchLsn = kLsns, .state = State::kPresent, .resumeAfter = true, .hashAfter = Hash::kMain,
       .scratchHashAfter = std::nullopt, .absentLines = {startingOver}},
      {.name = "single-hash first backup", .singleHash = true, .scratchHashAfter = std::nullopt,
       .absentLines = {"Creating scratch hash file"}},
      {.name = "an unloadable transfer bitmap removes the control files", .hash = kBlocks, .lsn = kLsns,
       .bitmap = Bitmap::kCorrupt, .stateReset = true, .snapshotsAfter = 1,
       .lines = {": unable to open bitmap file: ", "Downloading hash file for "}},
      {.name = "a resume keeps the hash beside an unloadable bitmap", .resume = true, .hash = kBlocks, .lsn = kLsns,
       .scratchHash = kBlocks, .scratchLsn = kLsns, .state = State::kPresent, .bitmap = Bitmap::kCorrupt,
       .resumeAfter = true, .hashAfter = Hash::kMain, .scratchHashAfter = Hash::kMain, .bitmapAfter = true,
       .absentLines = {"unable to open bitmap file"}},
      {.name = "a leftover transfer bitmap zeroes its blocks in the compared file", .hash = kBlocks, .lsn = kLsns,
       .bitmap = Bitmap::kLoadable, .hashAfter = Hash::kMain, .pendingZeroed = true, .scratchHashAfter = Hash::kMain,
       .bitmapAfter = true, .lines = {fixing}, .absentLines = {"Downloading hash file"}},
      {.name = "an LSN file that cannot be made fails the pass", .fault = {{winsim::FileCall::open, "_lsn.bin"}},
       .result = 1, .scratchHashAfter = std::nullopt, .filesSized = false,
       .lines = {"Failed to open lsn file: ", "Failed to open or create main LSN file for "}},
      {.name = "nothing to transmit", .transmitVolume = false, .hashAfter = Hash::kAbsent,
       .scratchHashAfter = std::nullopt, .filesSized = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must come before the row's files are placed, because it deletes whatever carries the
    // volume's prefix.
    Clean();
    auto settings = Defaults(kStart);
    settings.resume = row.resume;
    settings.singleHashFile = row.singleHash;
    settings.transmitVolume = row.transmitVolume;
    // This object is used for its paths alone and is never opened; the one under test is made
    // later, with a fresh snapshot list.
    const ControlFilePaths paths = Files(settings)->paths();
    // A row without a record count leaves the file absent, which is a different case from a file
    // of zero length.
    auto place = [](const std::wstring& path, std::optional<std::int64_t> records, std::int64_t width,
                    unsigned char fill) {
      if (records) testbed::WriteAll(WideToUtf8(path), Records(*records, width, fill));
    };
    place(paths.hash, row.hash, 32, kMainFill);
    place(paths.lsn, row.lsn, 8, kMainFill);
    place(paths.scratchHash, row.scratchHash, 32, kScratchFill);
    place(paths.scratchLsn, row.scratchLsn, 8, kScratchFill);
    if (row.state == State::kEmpty) testbed::WriteAll(WideToUtf8(paths.stateFile), "");
    // The block index 5 differs from the -1 of a reset, so the check at the end can tell a
    // rewritten state file from an untouched one.
    if (row.state == State::kPresent)
      testbed::WriteAll(WideToUtf8(paths.stateFile),
                        "[Config]\r\nfullBackup=0\r\ntransmitSystemVolume=0\r\ntransmitVolume=1\r\n"
                        "transmitedVolumeBlockIndex=5\r\n");
    if (row.bitmap == Bitmap::kLoadable) SaveBitmap(paths.transferBitmap, kBlocks, kPending);
    if (row.bitmap == Bitmap::kCorrupt) testbed::WriteAll(WideToUtf8(paths.transferBitmap), "not a bitmap");
    appliance_->WithState([&](testbed::ManagerState& s) {
      // The dirty range begins at 64, where this volume's digests begin in the stream, and 32 is
      // the size of one digest. A single dirty digest is enough to need the repair.
      if (row.appliance == Appliance::kDirty) s.dirtyRanges[VolumeId()] = {{static_cast<std::int64_t>(kStart / 2048), 32}};
      if (row.appliance == Appliance::kUnreachable) s.unreachableVolumes.insert(VolumeId());
    });
    // The log grows over the whole table, so only the text added after this point is searched for
    // the row.
    const std::size_t logStart = LogText().size();

    // No row expects -1, so a pass that never ran cannot look like a success.
    int result = -1;
    bool resumeAfter = false;
    {
      winsim::FaultyFileSystem faulty;
      // The fault is set before the scope installs the file system and covers each matching call,
      // so a retry would fail as well.
      if (row.fault) faulty.FailEvery(row.fault->first, EACCES, row.fault->second);
      winsim::ScopedFileSystem scope(faulty);
      auto files = Files(settings);
      result = files->OpenControlFiles(kLsns, kBlocks);
      // Read before the object is destroyed; opening may have turned the setting from true to
      // false.
      resumeAfter = files->resume();
      // The object goes before the state instance, and both before the scope ends, so that no file
      // opened through the faulty file system outlives it.
      files.reset();
      // Instances reopened their files through the seam while the scope held it.
      CConfigFile::ReleaseInstance(VolumeId());
      CConfigFile::ReleaseInstance("default");
    }
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(resumeAfter, row.resumeAfter);
    // Gives the bytes a hash file should have, or nullopt when it should not exist. Only the
    // kAppliance case zeroes the pending blocks itself.
    auto expected = [&](Hash kind, unsigned char fill) -> std::optional<std::string> {
      switch (kind) {
        case Hash::kAbsent: return std::nullopt;
        case Hash::kAppliance: return row.pendingZeroed ? ZeroAt(appliance, kPending) : appliance;
        case Hash::kMain: return Records(kBlocks, 32, fill);
        case Hash::kZeros: return Records(kBlocks, 32, 0);
      }
      return std::nullopt;
    };
    std::optional<std::string> hash = expected(row.hashAfter, kMainFill);
    // The filled file gets its zero digests here: bytes 96 to 127 and 224 to 255, for blocks 3 and
    // 7.
    if (hash && row.hashAfter == Hash::kMain && row.pendingZeroed) hash = ZeroAt(*hash, kPending);
    // Comparing optionals covers a missing file too. EXPECT_TRUE is used so that a mismatch does
    // not print the raw digests.
    EXPECT_TRUE(FileBytes(paths.hash) == hash);
    // The pending blocks are reset in the scratch copy as well.
    std::optional<std::string> scratch;
    if (row.scratchHashAfter) {
      // For kMain the source depends on the resume: one that holds keeps the scratch file's own
      // fill, otherwise the scratch file is a copy of the main one and carries the main fill.
      scratch = *row.scratchHashAfter == Hash::kAppliance ? appliance
                : *row.scratchHashAfter == Hash::kZeros   ? Records(kBlocks, 32, 0)
                                                          : Records(kBlocks, 32, row.resumeAfter ? kScratchFill : kMainFill);
      if (row.pendingZeroed) scratch = ZeroAt(*scratch, kPending);
    }
    EXPECT_TRUE(FileBytes(paths.scratchHash) == scratch) << FileBytes(paths.scratchHash).value_or("<none>").size();
    // Holds for each row, also where the flush or the move of the download fails.
    EXPECT_FALSE(FileBytes(paths.downloadHash));
    if (row.filesSized) {
      EXPECT_EQ(FileBytes(paths.lsn).value_or("").size(), static_cast<std::size_t>(kLsns * 8));
      EXPECT_EQ(FileBytes(paths.scratchLsn).value_or("").size(), static_cast<std::size_t>(kLsns * 8));
    } else {
      EXPECT_FALSE(FileBytes(paths.lsn));
    }
    EXPECT_EQ(FileBytes(paths.transferBitmap).has_value(), row.bitmapAfter);
    const std::string state = FileBytes(paths.stateFile).value_or("<none>");
    // The comparison runs both ways: the reset values must be there when a reset is expected and
    // must not appear otherwise.
    EXPECT_EQ(state.find("transmitVolume=1\r\ntransmitedVolumeBlockIndex=-1\r\n") != std::string::npos,
              row.stateReset) << state;
    if (!row.stateReset) {
      // Without a reset, the pass neither creates a state file nor removes the one the row placed.
      EXPECT_EQ(state != "<none>", row.state != State::kNone);
    }
    EXPECT_EQ(snapshots_.size(), row.snapshotsAfter);
    if (row.snapshotsAfter == 1) {
      // The record that stays is the last of the three, not the first.
      EXPECT_EQ(snapshots_[0].snapshotId, "{snapshot-2}");
    }
    const std::string log = LogText().substr(logStart);
    for (const std::string& line : row.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (const std::string& line : row.absentLines) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A control file that cannot be opened is reported in the log and the error text.
TEST_F(OpenControlFilesTest, AnOpenFailureIsReported) {
  auto files = Files(Defaults(kStart));
  // No MFT records: zero-byte LSN files, which a view cannot map.
  EXPECT_EQ(files->OpenControlFiles(0, kBlocks), 1);
  // The error text and the log carry the same message under different prefixes, so each is checked
  // on its own.
  EXPECT_NE(files->errorText().find("==>Failed to open m_mmfLsnWrite scratchlsn bin: read: -. write: "),
            std::string::npos)
      << files->errorText();
  EXPECT_NE(LogText().find("ERROR: Failed to open m_mmfLsnWrite scratchlsn bin: "), std::string::npos);
}

}  // namespace
}  // namespace control_test
