// NTFS images changed without a mount: a machine built with edit steps, then a change list run on it,
// as libfsntfs, ntfsls, ntfscat and ntfsfix read the image; the files root kept in step; the records a
// change rewrote given LSNs above the volume's, the others left alone; files made in bulk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/mkmachine/ntfs_edit/ntfs_image_editor.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace dt = testbed::disk_tools;

// FILETIMEs of 2020-01-02T03:04:05Z and 2021-06-30T12:00:00Z.
constexpr std::uint64_t kCreated = 132224078450000000ull;
// kChanges gives this time as the bare number and the creation time as ISO text, so both notations
// are tested. The number there and this constant have to stay equal.
constexpr std::uint64_t kModified = 132695568000000000ull;

// Each top folder serves one kind of change: Old is deleted, Ren loses its file to a rename, App
// is appended to, Over gets shorter contents, Same gets contents of equal length, and Keep holds
// files whose contents no change list touches. The "files" are there before the "steps" run, which
// is why only what the steps touch has an LSN before the edits.
const char kDescription[] = R"({"name": "edits", "disks": [{"size": "48MiB", "table": "mbr", "partitions": [
  {"start": "1MiB", "size": "46MiB", "type": "ntfs", "volume": {"label": "Data", "mounts": ["C:\\"],
    "files": [{"path": "Keep\\same.txt", "text": "unchanged"}, {"path": "Keep\\big.bin", "size": "200KiB"},
              {"path": "Old\\gone.txt", "text": "old"}, {"path": "Old\\Sub\\deep.bin", "size": "20KiB"},
              {"path": "Ren\\me.txt", "text": "moving"}, {"path": "App\\log.txt", "text": "line 1\n"},
              {"path": "Over\\write.txt", "text": "a long first version of the file"},
              {"path": "Same\\rewrite.bin", "size": "8KiB"}],
    "steps": [{"mkdir": "System Volume Information"}, {"mkdir": "A\\B\\C\\D"},
              {"write": "A\\B\\C\\D\\e.txt", "text": "made by a step"}]}}]}]})";

// Names are matched without regard to case, as on the volume ("app\\LOG.TXT").
const char kChanges[] = R"([{"volume": "c:", "steps": [
  {"append": "app\\LOG.TXT", "text": "line 2\n"},
  {"write": "Over\\write.txt", "text": "short"},
  {"write": "Same\\rewrite.bin", "size": "8KiB"},
  {"delete": "Old"},
  {"rename": "Ren\\me.txt", "to": "A\\moved.txt"},
  {"rename": "A\\B", "to": "Z"},
  {"write": "New\\Deeper\\n.bin", "size": "70KiB"},
  {"times": "A\\moved.txt", "created": "2020-01-02T03:04:05Z", "modified": 132695568000000000},
  {"attributes": "A\\moved.txt", "value": ["hidden", "system"]},
  {"lsn": $BIG, "value": 987654321}]}])";

// Every file and folder below `root`, '\' separators.
std::map<std::string, std::optional<std::string>> HostTree(const fs::path& root) {
  // A folder maps to no value and a file to its bytes, so an empty file and a folder of the same
  // name do not compare equal.
  std::map<std::string, std::optional<std::string>> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string path = fs::relative(e.path(), root).string();
    // Gives the keys the separators that the image readers and the expected trees use, so the maps
    // and sets compare directly.
    std::replace(path.begin(), path.end(), '/', '\\');
    if (e.is_directory()) tree[path] = std::nullopt;
    else tree[path] = testbed::ReadAll(e.path());
  }
  return tree;
}

// Builds a new machine for every test, as the tests change its image and its files root.
class NtfsEditTest : public ::testing::Test {
 protected:
  // The description, and later the change lists, lie beside the root and not in it, so they never
  // appear in what the tests list of the machine.
  void SetUp() override {
    testbed::WriteAll(dir_.path() / "machine.json", kDescription);
    testbed::BuildMachine(dir_.path() / "machine.json", root_);
  }

  // The image of the volume alone, not of the partitioned disk, so the NTFS tools can open it
  // without an offset.
  fs::path Image() const { return root_ / "storage" / "vol1.img"; }
  fs::path FilesRoot() const { return root_ / "drives" / "c"; }

  // Has to stay declared before root_, whose initializer calls dir_.path(); members are
  // initialized in order of declaration.
  testbed::TempDir dir_{"ntfs-edit"};
  fs::path root_ = dir_.path() / "root";
};

// Takes the records before the edits, runs the change list, then checks the same result from three
// sides: the files root on the host, the image as independent readers see it, and the LSN of each
// record against the highest one from before.
TEST_F(NtfsEditTest, StepsAndChangeListsReachTheImageAsOtherReadersSeeIt) {
  const dt::NtfsRecords before = dt::FsntfsRecords(Image());
  // Starting from 0 suits records that never got an LSN, which read as 0, as Keep\same.txt shows
  // below.
  std::int64_t highestBefore = 0;
  for (const auto& [record, lsn] : before.lsnByRecord) highestBefore = std::max(highestBefore, lsn);
  // The build's own steps already gave their records LSNs.
  EXPECT_GT(before.files.at("A\\B\\C\\D\\e.txt").lsn, 0);
  // Came in through "files" and no step touched it, which shows that the LSN above comes from the
  // steps.
  EXPECT_EQ(before.files.at("Keep\\same.txt").lsn, 0);

  // The LSN patch on the record of Keep\big.bin, last: the steps after it would count from it.
  std::string changes = kChanges;
  // The record number is known only once the volume is built, hence the placeholder. 4 is the
  // length of "$BIG"; were the placeholder gone from kChanges, find would give npos and replace
  // would throw.
  changes.replace(changes.find("$BIG"), 4, std::to_string(before.files.at("Keep\\big.bin").record));
  testbed::WriteAll(dir_.path() / "changes.json", changes);
  testbed::EditMachine(root_, dir_.path() / "changes.json");

  const std::map<std::string, std::optional<std::string>> host = HostTree(FilesRoot());
  // For the three generated files the expected bytes are taken from the host tree itself, so the
  // comparison only proves that they exist. The sizes of two of them are checked after it, and the
  // loop over NtfsCat compares all three with the image.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"A", std::nullopt}, {"A\\moved.txt", "moving"},
      {"App", std::nullopt}, {"App\\log.txt", "line 1\nline 2\n"},
      {"Keep", std::nullopt}, {"Keep\\same.txt", "unchanged"}, {"Keep\\big.bin", host.at("Keep\\big.bin")},
      {"New", std::nullopt}, {"New\\Deeper", std::nullopt}, {"New\\Deeper\\n.bin", host.at("New\\Deeper\\n.bin")},
      {"Over", std::nullopt}, {"Over\\write.txt", "short"},
      {"Same", std::nullopt}, {"Same\\rewrite.bin", host.at("Same\\rewrite.bin")},
      {"Ren", std::nullopt}, {"System Volume Information", std::nullopt},
      {"Z", std::nullopt}, {"Z\\C", std::nullopt}, {"Z\\C\\D", std::nullopt}, {"Z\\C\\D\\e.txt", "made by a step"}};
  EXPECT_EQ(host, expected) << "the files root is kept in step with the image";
  EXPECT_EQ(host.at("Keep\\big.bin")->size(), 200u * 1024);
  EXPECT_EQ(host.at("New\\Deeper\\n.bin")->size(), 70u * 1024);

  std::set<std::string> tree;
  // Folders count as well, so this also catches an emptied folder such as Ren going missing, or
  // the deleted Old staying.
  for (const auto& [path, content] : expected) tree.insert(path);
  // Two independent readers have to list the same tree, so an index that only one of them accepts
  // does not pass.
  EXPECT_EQ(dt::FsntfsinfoTree(Image()), tree);
  EXPECT_EQ(dt::NtfslsTree(Image()), tree);
  for (const auto& [path, content] : expected) {
    // A folder has no bytes to read; the tree comparison above has already covered it.
    if (!content) continue;
    std::string slashed = path;
    // NtfsCat is given paths with '/', while the maps here are keyed with '\'.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_EQ(dt::NtfsCat(Image(), slashed), content) << path;
  }
  for (const char* gone : {"Old/gone.txt", "Old/Sub/deep.bin", "Ren/me.txt", "A/B/C/D/e.txt"})
    EXPECT_EQ(dt::NtfsCat(Image(), gone), std::nullopt) << gone;
  std::string fix;
  // Reading every file back does not prove the volume's own structures agree, so ntfsfix has its
  // say too; its text is shown if it objects.
  EXPECT_TRUE(dt::NtfsfixSound(Image(), &fix)) << fix;

  const dt::NtfsRecords after = dt::FsntfsRecords(Image());
  const dt::NtfsFileFacts& moved = after.files.at("A\\moved.txt");
  // The attributes step ran after the times step on this file, so the times also have to survive a
  // later change of the same record.
  EXPECT_EQ(moved.created, kCreated);
  EXPECT_EQ(moved.modified, kModified);
  // The mask keeps read-only 0x1, hidden 0x2 and system 0x4; 0x2 + 0x4 gives 0x6. Other bits, such
  // as archive, stay out of the comparison.
  EXPECT_EQ(moved.attributes & 0x7u, 0x6u) << "hidden and system, not read-only";
  EXPECT_EQ(moved.record, before.files.at("Ren\\me.txt").record) << "a rename keeps the record";

  // The records the changes rewrote read as changed, every other record keeps its LSN.
  // A rewrite of the same length, here even of the same bytes, rewrites the record as its times move.
  for (const char* changed : {"App\\log.txt", "Over\\write.txt", "Same\\rewrite.bin", "A\\moved.txt", "A", "Z",
                              "New", "New\\Deeper", "New\\Deeper\\n.bin"})
    EXPECT_GT(after.files.at(changed).lsn, highestBefore) << changed;
  // Renaming A\B to Z changes the paths of everything below it but not those records: an NTFS name
  // refers to its parent folder by record number, and the renamed folder keeps its own. So Z\C and
  // what lies under it must have the LSNs they had as A\B\C.
  const std::pair<const char*, const char*> untouched[] = {  // path after, path before
      {"Keep", "Keep"}, {"Keep\\same.txt", "Keep\\same.txt"},
      {"System Volume Information", "System Volume Information"}, {"Z\\C", "A\\B\\C"},
      {"Z\\C\\D", "A\\B\\C\\D"}, {"Z\\C\\D\\e.txt", "A\\B\\C\\D\\e.txt"}};
  for (const auto& [now, was] : untouched) EXPECT_EQ(after.files.at(now).lsn, before.files.at(was).lsn) << now;
  EXPECT_EQ(after.files.at("Keep\\big.bin").lsn, 987654321) << "the LSN patch";
  // Covers the records that no path above names, such as those of the volume's own metadata. One
  // that is new or has another LSN must lie above the old highest. The patched record is among
  // them, so 987654321 has to be higher than anything the build gives out.
  for (const auto& [record, lsn] : after.lsnByRecord) {
    auto was = before.lsnByRecord.find(record);
    if (was == before.lsnByRecord.end() || was->second != lsn) {
      EXPECT_GT(lsn, highestBefore) << "record " << record;
    }
  }
}

// The bulk step: every file in its folder with its bytes as ntfs-3g reads them, one LSN a step above
// every earlier one, the records it did not touch left alone; a step onto existing names fails.
TEST_F(NtfsEditTest, BulkFilesAreAllPresentWithTheirBytesAndNewLsns) {
  const dt::NtfsRecords before = dt::FsntfsRecords(Image());
  std::int64_t highestBefore = 0;
  for (const auto& [record, lsn] : before.lsnByRecord) highestBefore = std::max(highestBefore, lsn);
  // 2000 resident files, the last folder part full; 30 files past the record's room, in "Keep".
  const testbed::NtfsBulkFiles small{.folder = "Many\\Files", .count = 2000, .perFolder = 300};
  // 30 files at 7 a folder fill d00000 to d00003 and leave 2 in d00004. The lower-case "keep" has
  // to find the existing folder Keep instead of making a second one.
  const testbed::NtfsBulkFiles large{.folder = "keep", .count = 30, .perFolder = 7, .size = 5000};
  // Repeats the values of `small` and `large`, which only predict paths and contents; a change to
  // one side needs the same change on the other. Both steps go in one call, yet each is expected
  // to get its own LSN.
  testbed::EditNtfsImage(Image(), R"([{"op": "files", "folder": "Many\\Files", "count": 2000, "per_folder": 300},
    {"op": "files", "folder": "keep", "count": 30, "per_folder": 7, "size": "5000"}])");

  // The loop adds only the direct parent of each file, so the two folders above those are put in
  // here.
  std::set<std::string> made = {"Many", "Many\\Files"};
  for (const testbed::NtfsBulkFiles* files : {&small, &large}) {
    for (std::uint64_t i = 0; i < files->count; ++i) {
      std::string path = testbed::NtfsBulkFilePath(*files, i);
      // NtfsBulkFilePath keeps the spelling it was given, while the readers list the folder as
      // Keep; the sets compare with regard to case. 4 is the length of "keep".
      if (files == &large) path.replace(0, 4, "Keep");  // the existing folder, as the volume spells it
      made.insert(path);
      // Every file adds its dNNNNN folder again, and the set drops the repeats.
      made.insert(path.substr(0, path.rfind('\\')));
      std::string slashed = path;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      // An ASSERT, so a fault common to all 2030 files is reported once and not for each of them.
      ASSERT_EQ(dt::NtfsCat(Image(), slashed), testbed::NtfsBulkFileBytes(i, files->size)) << path;
    }
  }
  // Two folders above, 2000 files in 7 folders (2000 / 300 rounded up), and 30 files in 5 folders:
  // 2044 in all. Keep is not counted, as it was there before.
  EXPECT_EQ(made.size(), 2 + 2000 + 7 + 30 + 5u);
  std::set<std::string> tree = dt::NtfslsTree(Image());
  // Only membership is asked for, since the volume also holds what the build put there.
  for (const std::string& path : made) EXPECT_EQ(tree.count(path), 1u) << path;
  // Size 0 means the text once and whole; any other size repeats and cuts it to exactly that many
  // bytes.
  EXPECT_EQ(testbed::NtfsBulkFileBytes(3, 0), "bulk file 3\r\n");
  EXPECT_EQ(testbed::NtfsBulkFileBytes(3, 5000).size(), 5000u);
  std::string fix;
  EXPECT_TRUE(dt::NtfsfixSound(Image(), &fix)) << fix;

  const dt::NtfsRecords after = dt::FsntfsRecords(Image());
  // The first file of each step stands for its step here; the loop below holds every other file
  // and folder to the same value.
  const std::int64_t first = after.files.at("Many\\Files\\d00000\\f0000000.txt").lsn;
  const std::int64_t second = after.files.at("Keep\\d00000\\f0000000.txt").lsn;
  EXPECT_GT(first, highestBefore);
  // The second step has to count on from what the first one gave out, or a change detector could
  // not tell the two apart in order.
  EXPECT_GT(second, first);
  for (const std::string& path : made)
    EXPECT_EQ(after.files.at(path).lsn, path.rfind("Keep", 0) == 0 ? second : first) << path;
  for (const char* untouched : {"Keep\\same.txt", "Keep\\big.bin", "Old\\gone.txt", "A\\B\\C\\D\\e.txt"})
    EXPECT_EQ(after.files.at(untouched).lsn, before.files.at(untouched).lsn) << untouched;

  // Names that exist already: the step fails, saying which, and the volume stays sound.
  testbed::WriteAll(dir_.path() / "again.json", R"([{"op": "files", "folder": "Many\\Files", "count": 5}])");
  // Runs the edit tool itself, as the exit code and message of a failure are what is wanted here.
  const testbed::CommandResult again =
      testbed::RunProgram({testbed::NtfsEditTool().string(), Image().string(), (dir_.path() / "again.json").string()});
  EXPECT_EQ(again.exitCode, 1);
  // File 0 is the first to be made and exists already, so the step fails at once; the message has
  // the path from the volume's root with '/' separators.
  EXPECT_NE(again.err.find("cannot create /Many/Files/d00000/f0000000.txt"), std::string::npos) << again.err;
  EXPECT_TRUE(dt::NtfsfixSound(Image(), &fix)) << fix;
}

// The exit code differs by case: 2 for a change list refused as written, 1 for a well-formed one
// that fails on the volume.
struct BadChange {
  const char* what;
  const char* changes;
  int exitCode;
  const char* message;
};

// Goes through mkmachine's edit command, which has to keep the image and the files root unchanged
// even when an earlier step of the list had worked.
TEST_F(NtfsEditTest, AFaultyChangeListChangesNothing) {
  // In the "missing file" case steps[0] writes Keep\new.txt and steps[1] then fails, so the
  // finished write must not reach the image either. Step numbers in the messages count from 0.
  const BadChange cases[] = {
      {"unknown volume", R"([{"volume": "Q:", "steps": [{"delete": "Keep"}]}])", 2, "[0].volume: the machine has no volume 'Q:'"},
      {"unknown step", R"([{"volume": "C:", "steps": [{"chmod": "Keep"}]}])", 2, "[0].steps[0]: exactly one of"},
      {"bad time", R"([{"volume": "C:", "steps": [{"times": "Keep", "created": "yesterday"}]}])", 2,
       "[0].steps[0].created: an ISO 8601 time"},
      {"path out of the volume", R"([{"volume": "C:", "steps": [{"delete": "..\\x"}]}])", 2, "is not a relative Windows path"},
      {"missing file, after a good step", R"([{"volume": "C:", "steps": [{"write": "Keep\\new.txt", "text": "x"},
        {"append": "Keep\\nothing.txt", "text": "y"}]}])", 1, "steps[1] (append): no file /Keep/nothing.txt"},
      {"rename onto a file", R"([{"volume": "C:", "steps": [{"rename": "Keep\\same.txt", "to": "Keep\\big.bin"}]}])", 1,
       "/Keep/big.bin exists"},
  };
  // Taken once for all cases, as each has to leave the machine as it found it. A case that does
  // change something therefore makes the later ones fail too, so look at the first failure.
  const std::string image = testbed::ReadAll(Image());
  const auto host = HostTree(FilesRoot());
  for (const BadChange& c : cases) {
    SCOPED_TRACE(c.what);
    testbed::WriteAll(dir_.path() / "changes.json", c.changes);
    // The script is told through the environment which edit tool to run; env sets the variable for
    // this one process and leaves the test's own environment alone.
    testbed::CommandResult r = testbed::RunProgram(
        {"env", "MKMACHINE_NTFS_EDIT=" + testbed::NtfsEditTool().string(), "python3",
         testbed::MkmachineScript().string(), "edit", root_.string(), (dir_.path() / "changes.json").string()});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both images, 46 MiB each, on a
    // mismatch.
    EXPECT_TRUE(testbed::ReadAll(Image()) == image) << "the image is as it was";
    EXPECT_EQ(HostTree(FilesRoot()), host);
  }
  // The disk's base image and the volume's image are the two entries. Counted after all the cases,
  // so a work copy left by any one of them shows.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "storage"), fs::directory_iterator()), 2)
      << "no copies or work folders left beside the images";
}

}  // namespace
