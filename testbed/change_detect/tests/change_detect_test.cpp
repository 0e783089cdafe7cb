/*
 * Runs the program named by CHANGE_DETECT as a child process and checks its exit codes and the
 * cluster counts and runs it prints. One test compares two images of a volume, building the
 * expected cluster set from $Bitmap and each file's runs as the ntfs tools report them, so the
 * expectation does not come from the program under test. Another chains passes over a built
 * machine, each pass reading the LSN file the one before it wrote. The last covers refused input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/ntfs_fixtures/ntfs_oracle.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Reads n bytes, at most 8, as a little-endian number, taking the highest byte first: 00 10 at n =
// 2 gives 0x10, then 0x10 << 8 | 0x00 = 0x1000. The caller must make sure that at + n lies within
// bytes.
std::uint64_t Le(const std::string& bytes, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The volume's clusters that $Bitmap (read by ntfs-3g) marks allocated.
std::set<std::uint64_t> Allocated(const fs::path& image) {
  const std::string boot = testbed::ReadAll(image).substr(0, 512);
  // The NTFS boot sector holds the volume's sector count in 8 bytes at 0x28 and the sectors per
  // cluster in the byte at 0x0D, so the quotient is the cluster count.
  const std::uint64_t clusters = Le(boot, 0x28, 8) / Le(boot, 0x0D, 1);
  const testbed::CommandResult bitmap = testbed::RunProgram({"ntfscat", image.string(), "$Bitmap"});
  EXPECT_EQ(bitmap.exitCode, 0) << bitmap.err;
  std::set<std::uint64_t> out;
  // Each byte covers eight clusters, lowest bit first: cluster 10 is bit 2 of byte 1. The cluster
  // count bounds the loop because $Bitmap can carry padding bits past the volume's end.
  for (std::uint64_t c = 0; c < clusters && c / 8 < bitmap.out.size(); ++c)
    if (static_cast<unsigned char>(bitmap.out[c / 8]) >> (c % 8) & 1) out.insert(c);
  return out;
}

// Every cluster of every non-resident attribute of the file, as `ntfscluster -I` lists its runs.
std::set<std::uint64_t> FileClusters(const fs::path& image, std::uint64_t record) {
  const testbed::CommandResult dump = testbed::RunProgram({"ntfscluster", "-I", std::to_string(record), image.string()});
  EXPECT_EQ(dump.exitCode, 0) << dump.err;
  std::set<std::uint64_t> out;
  std::istringstream lines(dump.out);
  // A run line holds three numbers: the cluster's place in the file, its place on the volume and
  // the run's length. Headings and other text do not match and are passed over.
  const std::regex run(R"(^\s+(\d+)\s+(-?\d+)\s+(\d+)\s*$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // A negative place on the volume marks a hole, which occupies no cluster there.
    if (!std::regex_match(line, m, run) || std::stoll(m[2]) < 0) continue;
    for (std::uint64_t c = 0; c < std::stoull(m[3]); ++c) out.insert(std::stoull(m[2]) + c);
  }
  return out;
}

// Expands the printed run list, whose ends are inclusive: "3-5,9" becomes 3, 4, 5 and 9. A run
// without a dash is a single cluster, and an empty list gives an empty set.
std::set<std::uint64_t> ParseRuns(const std::string& runs) {
  std::set<std::uint64_t> out;
  std::istringstream in(runs);
  for (std::string run; std::getline(in, run, ',');) {
    const std::size_t dash = run.find('-');
    const std::uint64_t first = std::stoull(run.substr(0, dash));
    const std::uint64_t last = dash == std::string::npos ? first : std::stoull(run.substr(dash + 1));
    for (std::uint64_t c = first; c <= last; ++c) out.insert(c);
  }
  return out;
}

// An incremental pass sends NTFS's own records, every folder with an index, the registry hives and
// logs, and the file whose LSN moved; every other file's clusters stay out.
TEST(ChangeDetectCommandTest, FinalBitmapIsTheChangedFileTheAlwaysSentRecordsAndIndexes) {
  testbed::TempMachineRoot root;
  testbed::TempDir dir("change-detect");
  const testbed::NtfsFixture fixture = testbed::InstallNtfsFixture("ntfs-c4k", root.path());
  const fs::path first = dir.path() / "first.img", second = dir.path() / "second.img";
  fs::copy_file(fixture.image, first);
  const std::uint64_t records = testbed::LibfsntfsImage(first).RecordCount();
  // The LSNs are set before the image is copied, so both images agree on them and the later patch
  // of big.bin's record is the one made to the second image alone.
  for (std::uint64_t r = 27; r < records; ++r) testbed::PatchRecordLsn(first, r, 1000 + r);
  fs::copy_file(first, second);
  std::uint64_t big = 0;
  for (const testbed::ManifestEntry& e : testbed::NtfsManifest(second))
    if (e.path == "/big.bin") big = e.record;
  // Record 0 is the MFT itself, so 0 can stand for "not found" here.
  ASSERT_NE(big, 0u);
  testbed::WriteAll(dir.path() / "new.bin", std::string(200 * 1024, 'z'));
  const testbed::CommandResult copy =
      testbed::RunProgram({"ntfscp", "-q", "-f", second.string(), (dir.path() / "new.bin").string(), "big.bin"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  testbed::PatchRecordLsn(second, big, 5000);

  const testbed::CommandResult run = testbed::RunProgram({CHANGE_DETECT, first.string(), second.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::smatch m;
  const std::regex finalLine(R"(Final bitmap: (\d+) of (\d+) clusters: ([0-9,-]*)\n)");
  ASSERT_TRUE(std::regex_search(run.out, m, finalLine)) << run.out;
  const std::set<std::uint64_t> sent = ParseRuns(m[3]);
  // ParseRuns drops duplicates, so this also fails if the printed runs overlap.
  EXPECT_EQ(sent.size(), std::stoull(m[1]));

  // Starts from everything allocated and takes away the clusters of files that should stay out, so
  // metadata that belongs to no listed file remains expected.
  std::set<std::uint64_t> expected = Allocated(second);
  const testbed::LibfsntfsImage oracle(second);
  const std::set<std::string> alwaysSent = {"/Users/Default/NTUSER.DAT", "/Users/Default/NTUSER.DAT.LOG1",
                                            "/Windows/x.TxR.blf", "/$foo", "/big.bin"};
  std::size_t left = 0;
  for (const testbed::ManifestEntry& e : testbed::NtfsManifest(second)) {
    // The files kept in the expectation are those in records below 27, those named above and the
    // folders whose index has outgrown the record.
    if (e.record < 27 || alwaysSent.count(e.path) || oracle.Record(e.record).indexAllocation) continue;
    for (std::uint64_t c : FileClusters(second, e.record)) left += expected.erase(c);
  }
  // If nothing had been removed, the comparison below would also pass for a program that sends
  // every allocated cluster.
  EXPECT_GT(left, 0u);  // streams.bin at least
  for (std::uint64_t c : FileClusters(second, big)) EXPECT_TRUE(sent.count(c)) << "big.bin's cluster " << c;
  std::vector<std::uint64_t> onlySent, onlyExpected;
  // Comparing in both directions tells clusters sent needlessly from changes that were missed; a
  // std::set is already in the order set_difference needs.
  std::set_difference(sent.begin(), sent.end(), expected.begin(), expected.end(), std::back_inserter(onlySent));
  std::set_difference(expected.begin(), expected.end(), sent.begin(), sent.end(), std::back_inserter(onlyExpected));
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(onlySent.empty()) << onlySent.size() << " sent, not expected, first " << onlySent.front();
  EXPECT_TRUE(onlyExpected.empty()) << onlyExpected.size() << " expected, not sent, first " << onlyExpected.front();
}

// One pass at a time on a built machine's volume: the full pass sends every file, an incremental with
// nothing changed none of them (each pass's new LSN file starts as the previous one, as the agent's
// scratch copy does), one after a rewrite only the rewritten file's cluster.
TEST(ChangeDetectCommandTest, OnePassAtATimeOnAMachineSendsWhatChanged) {
  testbed::TempDir dir("change-detect");
  const fs::path root = dir.path() / "root";
  testbed::WriteAll(dir.path() / "machine.json", R"({"name": "passes", "disks": [{"size": "40MiB", "table": "mbr",
    "partitions": [{"start": "1MiB", "size": "38MiB", "type": "ntfs", "volume": {"cluster_size": 4096,
    "mounts": ["C:\\"]}}]}]})");
  testbed::BuildMachine(dir.path() / "machine.json", root);
  const fs::path image = root / "storage" / "vol1.img";
  // A file of 4096 bytes fills exactly one cluster of this volume, which lets the counts below be
  // read as numbers of files.
  testbed::EditNtfsImage(image, R"([{"op": "files", "count": 60, "per_folder": 25, "size": 4096}])");

  const std::regex passLine(R"(Pass: (\d+) of (\d+) clusters, (\d+) records, [0-9.]+ s, cpu [0-9.]+ s\n)");
  // Runs one pass and returns the clusters it would send. A null previous makes it a full pass;
  // lsn names the file the next call can take as its previous one. Without a matching result line
  // it returns -1, so the test goes on to report a failed comparison instead of parsing an empty
  // match.
  const auto pass = [&](const char* previous, const char* lsn) {
    std::vector<std::string> argv = {CHANGE_DETECT, "--machine", root.string(), "--lsn", (dir.path() / lsn).string()};
    if (previous) argv.insert(argv.end(), {"--previous", (dir.path() / previous).string()});
    const testbed::CommandResult run = testbed::RunProgram(argv);
    std::smatch m;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(std::regex_search(run.out, m, passLine)) << run.out;
    EXPECT_GT(run.peakRssKb, 0);
    return m.empty() ? std::int64_t{-1} : std::stoll(m[1]);
  };
  const std::int64_t full = pass(nullptr, "lsn_full");
  const std::int64_t unchanged = pass("lsn_full", "lsn_unchanged");
  // Clusters sent in every pass cancel out in the difference, leaving the 60 bulk files.
  EXPECT_EQ(full - unchanged, 60) << "each file's one cluster";
  // 4000 bytes still take one whole cluster, so the rewrite should add exactly one to the
  // unchanged count. With 25 files a folder, file 30 lies in folder 30 / 25 = 1.
  testbed::WriteAll(dir.path() / "shorter.txt", std::string(4000, 'x'));
  testbed::EditNtfsImage(image, R"([{"op": "write", "path": "Bulk\\d00001\\f0000030.txt", "from": ")" +
                                    (dir.path() / "shorter.txt").string() + R"("}])");
  EXPECT_EQ(pass("lsn_unchanged", "lsn_changed"), unchanged + 1);

  // Each of these is a usage error, exit code 2: --machine without --lsn, --machine together with
  // an image, and --previous without --machine.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{CHANGE_DETECT, "--machine", root.string()},
        std::vector<std::string>{CHANGE_DETECT, "--machine", root.string(), "--lsn", "x", "first.img"},
        std::vector<std::string>{CHANGE_DETECT, "--previous", "x", "a.img", "b.img"}})
    EXPECT_EQ(testbed::RunProgram(bad).exitCode, 2) << bad.back();
}

// Two well-formed arguments naming an unsuitable image must exit with 1 and a message, while a
// single image is a bad command line and exits with 2.
TEST(ChangeDetectCommandTest, RefusesAnImageOfAnotherSize) {
  testbed::TempDir dir("change-detect");
  testbed::WriteAll(dir.path() / "small.img", std::string(4096, '\0'));
  const std::string image = (dir.path() / "small.img").string();
  const testbed::CommandResult run = testbed::RunProgram({CHANGE_DETECT, image, image});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("is not an image of the fixture's volume"), std::string::npos) << run.err;
  EXPECT_EQ(testbed::RunProgram({CHANGE_DETECT, image}).exitCode, 2);
}

}  // namespace
