/*
 * Checks how control file names are built and taken apart, and how housekeeping marks, restores
 * and deletes whole sets of files. The housekeeping tests start from one-byte files for three
 * volumes of one system GUID and one volume of another, run a pass, and compare the folder's full
 * listing with the expected one, so a file touched by mistake shows up as clearly as one missed.
 * Marking adds ".dlt" to a name, unmarking takes it off, and expiry deletes marked sets by age.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/volume_model/control_files/control_file_housekeeping.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "winsim/files/faulty_file_system.h"

namespace fs = std::filesystem;

namespace {

const std::wstring kGuid = L"6f1c1a9e-2b1c-4c3d-9e4f-00000000c0de";
// A second system that shares volume A; its files must survive each pass run for kGuid.
const std::wstring kOtherGuid = L"0a0a0a0a-1111-2222-3333-444444444444";
// The text between the braces becomes the volume part of a file name, with hyphens turned into
// underscores.
const std::wstring kVolumeA = L"\\\\?\\Volume{aaaaaaaa-0000-0000-0000-00000000000a}\\";
const std::wstring kVolumeB = L"\\\\?\\Volume{bbbbbbbb-0000-0000-0000-00000000000b}\\";
const std::wstring kVolumeC = L"\\\\?\\Volume{cccccccc-0000-0000-0000-00000000000c}\\";

// Every name of one volume's full set: the ten kinds and the three verification bitmaps.
std::vector<std::wstring> SetOf(const std::wstring& volume, const std::wstring& guid) {
  const std::wstring base = MakeControlFileBase(volume, guid);
  std::vector<std::wstring> names;
  for (const wchar_t* kind : kControlFileKinds) names.push_back(MakeControlFileName(base, kind));
  for (const wchar_t* kind : kVerificationBitmapKinds) names.push_back(MakeControlFileName(base, kind));
  return names;
}

// Takes its list by value, so the caller's unmarked names stay as they were.
std::vector<std::wstring> Marked(std::vector<std::wstring> names) {
  for (auto& n : names) n += L".dlt";
  return names;
}

class ControlFilesTest : public ::testing::Test {
 protected:
  // Four full sets and one directory. The directory's name starts with the GUID and ends in
  // ".bin", so only its type sets it apart from a control file.
  void SetUp() override {
    for (const auto& volume : {kVolumeA, kVolumeB, kVolumeC}) Make(SetOf(volume, kGuid));
    Make(SetOf(kVolumeA, kOtherGuid));
    fs::create_directory(Folder() / WideToUtf8(kGuid + L"_folder.bin"));  // not a file: never touched
  }
  fs::path Folder() const { return log_.folder(); }
  void Make(const std::vector<std::wstring>& names) {
    for (const auto& n : names) testbed::WriteAll(Folder() / WideToUtf8(n), "x");
  }
  // Every name in the folder but the log.
  std::set<std::wstring> Present() const {
    // A set, because directory iteration has no fixed order.
    std::set<std::wstring> names;
    for (const auto& e : fs::directory_iterator(Folder()))
      if (e.path().filename() != "rezeze.log") names.insert(Utf8ToWide(e.path().filename().string()));
    return names;
  }
  // The directory from SetUp is part of each expectation, so every comparison also proves that it
  // was left alone.
  std::set<std::wstring> Expect(std::initializer_list<std::vector<std::wstring>> groups) const {
    std::set<std::wstring> names = {kGuid + L"_folder.bin"};
    for (const auto& g : groups) names.insert(g.begin(), g.end());
    return names;
  }
  // Moves the access and modification times back by a number of days that may be fractional: 13.9
  // days is 1,200,960 seconds. An ASSERT in here ends just this helper, not the test that called
  // it.
  void Age(const std::vector<std::wstring>& names, double days) {
    const auto when = std::chrono::system_clock::now() - std::chrono::duration<double, std::ratio<86400>>(days);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // The time is split into seconds and a remainder because utimensat refuses a nanosecond part
    // of a full second or more.
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    for (const auto& n : names)
      ASSERT_EQ(::utimensat(AT_FDCWD, (Folder() / WideToUtf8(n)).c_str(), times, 0), 0) << WideToUtf8(n);
  }

  testbed::LogCapture log_;
};

TEST_F(ControlFilesTest, NamesOfAVolumesFiles) {
  // "1b2c-33" is taken from between the braces, becomes "1b2c_33" and is joined to the GUID with
  // an underscore.
  const std::wstring base = MakeControlFileBase(L"\\\\?\\Volume{1b2c-33}\\", L"G");
  EXPECT_EQ(base, L"G_1b2c_33");
  EXPECT_EQ(MakeControlFilePath(base, kKindHash, L"bin"), GetModuleDirectory() + L"G_1b2c_33_hash.bin");
  // Without braces the identifier is used as it stands, hyphens included.
  EXPECT_EQ(MakeControlFileBase(L"plain-id", L"G"), L"G_plain-id");
  EXPECT_EQ(GetVolumeKey(L"x{1b2c-33}y"), L"1b2c_33");
  EXPECT_EQ(GetVolumeKey(L"no braces"), std::nullopt);
  EXPECT_EQ(log_.Count("WARN: Failed to convert \"no braces\" uuid.\r\n"), 1u);
  const std::wstring name = MakeControlFileName(MakeControlFileBase(kVolumeA, kGuid), kKindState) + L".dlt";
  // The 36 characters after the GUID, the separator included; the GUID found whatever its case.
  EXPECT_EQ(GetControlFileVolumeKey(L"/agent/" + name, kGuid), L"_aaaaaaaa_0000_0000_0000_00000000000");
  // The separator and the volume part make 37 characters, so a key of 36 drops the last one: the
  // closing "a" of the volume is missing from the expected text.
  EXPECT_EQ(GetControlFileVolumeKey(name, L"6F1C1A9E-2B1C-4C3D-9E4F-00000000C0DE"),
            L"_aaaaaaaa_0000_0000_0000_00000000000");
  EXPECT_EQ(GetControlFileVolumeKey(name, kOtherGuid), std::nullopt);

  EXPECT_EQ(FormatBool(true), "1");
  EXPECT_EQ(FormatBool(false), "0");
  EXPECT_TRUE(ParseBool("1"));
  EXPECT_FALSE(ParseBool("0"));
  EXPECT_FALSE(ParseBool("yes"));
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
  // before the minus sign applies.
  EXPECT_EQ(FormatInt64(-9223372036854775807 - 1), "-9223372036854775808");
  EXPECT_EQ(ParseInt64("123456789012"), 123456789012);
  // Text that is no number gives 0, the same result as a real zero.
  EXPECT_EQ(ParseInt64("x"), 0);
}

TEST_F(ControlFilesTest, IncrementalMarkRenamesTheSetsOfUnlistedVolumes) {
  // Both rows run in one folder with one log, so the first must put the folder back and the log
  // counts add up across the two.
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single hash file" : "two hash files");
    MarkControlFilesForDeletion({kVolumeA}, kGuid, false, single);
    std::vector<std::wstring> a = SetOf(kVolumeA, kGuid);
    std::vector<std::wstring> aMarked;
    // With a single hash file the scratch hash is marked even for a listed volume, while the rest
    // of that volume's set keeps its names.
    if (single) {
      const std::wstring scratch = MakeControlFileName(MakeControlFileBase(kVolumeA, kGuid), kKindScratchHash);
      std::erase(a, scratch);
      aMarked.push_back(scratch + L".dlt");
    }
    EXPECT_EQ(Present(), Expect({a, aMarked, Marked(SetOf(kVolumeB, kGuid)), Marked(SetOf(kVolumeC, kGuid)),
                                 SetOf(kVolumeA, kOtherGuid)}));
    const std::wstring bHash = MakeControlFileName(MakeControlFileBase(kVolumeB, kGuid), kKindHash);
    // B is restored in between, so its hash file is marked once in each row: one line after the
    // first, two after the second.
    EXPECT_EQ(log_.Count("INFO: Control file \"" + WideToUtf8(bHash) + "\" marked for deletion.\r\n"), single ? 2u : 1u);

    // Unmarking B restores B's set; C stays marked.
    UnmarkControlFiles(kGuid, {kVolumeB});
    // A's marked scratch hash stays marked too, since A is not among the volumes passed to
    // UnmarkControlFiles.
    EXPECT_EQ(Present(), Expect({a, aMarked, SetOf(kVolumeB, kGuid), Marked(SetOf(kVolumeC, kGuid)),
                                 SetOf(kVolumeA, kOtherGuid)}));
    // Back to the full sets for the next row.
    for (const auto& n : Marked(SetOf(kVolumeC, kGuid))) fs::remove(Folder() / WideToUtf8(n));
    // The marked copies go first; left in place, they would occupy the names that the next row
    // renames to. B needs nothing, as unmarking has already restored it.
    for (const auto& n : aMarked) fs::remove(Folder() / WideToUtf8(n));
    Make(SetOf(kVolumeA, kGuid));
    Make(SetOf(kVolumeC, kGuid));
  }
}

TEST_F(ControlFilesTest, AMarkedSetIsDeletedOnceItsNewestFileIsOldEnough) {
  MarkControlFilesForDeletion({kVolumeA}, kGuid, false, false);
  const std::vector<std::wstring> b = Marked(SetOf(kVolumeB, kGuid));
  const std::vector<std::wstring> c = Marked(SetOf(kVolumeC, kGuid));
  // The whole set is made old and one file is then brought back to 13.9 days, so a rule that
  // looked at the oldest file, or at each file alone, would delete something here.
  Age(b, 30.0);
  Age({b[3]}, 13.9);  // the newest file decides
  // Exactly 14 days when set, and slightly more by the time the pass runs, so this set is expired
  // while B's newest file is not.
  Age(c, 14.0);
  DeleteExpiredControlFiles(kGuid, kControlFilesStorageDaysDefault);
  EXPECT_EQ(Present(), Expect({SetOf(kVolumeA, kGuid), b, SetOf(kVolumeA, kOtherGuid)}));
  EXPECT_EQ(log_.Count("INFO: Delete control file \"" + WideToUtf8(c[0]) + "\".\r\n"), 1u);
  // The number of lines equals C's set, which shows that no file of B was deleted.
  EXPECT_EQ(log_.Count("Delete control file"), c.size());
}

TEST_F(ControlFilesTest, FullModeKeepsOnlyTheListedVolumesTransferAndVerificationBitmaps) {
  // Carries the GUID and the mark but no volume part, and is expected to stay.
  const std::wstring stray = kGuid + L"_stray.dlt";
  Make({stray});
  // Full mode deletes at once: no marked names are expected afterwards apart from the stray one.
  MarkControlFilesForDeletion({kVolumeA, kVolumeB}, kGuid, true, false);
  std::vector<std::wstring> kept;
  // A listed volume keeps four files, its transfer bitmap and three verification bitmaps. The
  // unlisted volume C keeps none.
  for (const auto& volume : {kVolumeA, kVolumeB}) {
    const std::wstring base = MakeControlFileBase(volume, kGuid);
    kept.push_back(MakeControlFileName(base, kKindTransferBitmap));
    for (const wchar_t* kind : kVerificationBitmapKinds) kept.push_back(MakeControlFileName(base, kind));
  }
  EXPECT_EQ(Present(), Expect({kept, {stray}, SetOf(kVolumeA, kOtherGuid)}));
  const std::wstring state = MakeControlFileName(MakeControlFileBase(kVolumeA, kGuid), kKindState);
  EXPECT_EQ(log_.Count("INFO: Delete control file \"" + WideToUtf8(state) + "\".\r\n"), 1u);
}

TEST_F(ControlFilesTest, DeleteStateFilesRemovesOnlyTheSystemsStateFiles) {
  DeleteStateFiles(kGuid);
  std::set<std::wstring> want = Expect({SetOf(kVolumeA, kGuid), SetOf(kVolumeB, kGuid), SetOf(kVolumeC, kGuid),
                                        SetOf(kVolumeA, kOtherGuid)});
  // One state file for each volume of kGuid is taken out of the expectation; volume A's state file
  // under the other GUID stays in it.
  for (const auto& volume : {kVolumeA, kVolumeB, kVolumeC})
    want.erase(MakeControlFileName(MakeControlFileBase(volume, kGuid), kKindState));
  EXPECT_EQ(Present(), want);
}

TEST_F(ControlFilesTest, NamesAreMatchedWithoutRegardToCase) {
  const std::wstring upper = L"6F1C1A9E-2B1C-4C3D-9E4F-00000000C0DE";
  // GUID and pattern are both in the other case. One state file for each of the three volumes is
  // found, and the other system's is not.
  EXPECT_EQ(ListControlFiles(upper, L"*_STATE.BIN").size(), 3u);
  UnmarkControlFiles(kGuid, {kVolumeA});  // nothing marked: nothing changes
  // The GUID is given in upper case, yet the marked names keep the spelling they had on disk.
  MarkControlFilesForDeletion({kVolumeA}, upper, false, false);
  EXPECT_EQ(Present(), Expect({SetOf(kVolumeA, kGuid), Marked(SetOf(kVolumeB, kGuid)), Marked(SetOf(kVolumeC, kGuid)),
                               SetOf(kVolumeA, kOtherGuid)}));
}

TEST_F(ControlFilesTest, AnUnsafeSystemGuidTouchesNothing) {
  const std::set<std::wstring> before = Present();
  // A lone wildcard, a step out of the folder, a wildcard after a valid GUID, and an empty text,
  // which would otherwise be a prefix of every name.
  for (const std::wstring& guid : {std::wstring(L"*"), std::wstring(L"../x"), kGuid + L"*", std::wstring(L"")}) {
    MarkControlFilesForDeletion({kVolumeA}, guid, true, false);
    MarkControlFilesForDeletion({kVolumeA}, guid, false, false);
    DeleteExpiredControlFiles(guid, 0);
    DeleteStateFiles(guid);
    EXPECT_EQ(Present(), before) << WideToUtf8(guid);
  }
  // Four GUIDs times four refused calls.
  EXPECT_EQ(log_.Count("ERROR: Control file housekeeping refused: the system GUID is not a safe file name part.\r\n"),
            16u);
}

TEST_F(ControlFilesTest, AFailedRenameIsLoggedAndThePassGoesOn) {
  const std::wstring bHash = MakeControlFileName(MakeControlFileBase(kVolumeB, kGuid), kKindHash);
  {
    // The fault is limited to B's hash file and to this block, so the unmarking further down runs
    // on the ordinary file system.
    winsim::FaultyFileSystem faulty;
    winsim::ScopedFileSystem scope(faulty);
    faulty.FailEvery(winsim::FileCall::rename, EACCES, WideToUtf8(bHash));
    MarkControlFilesForDeletion({kVolumeA}, kGuid, false, false);
  }
  EXPECT_EQ(log_.Count("INFO: Unable to mark control file \"" + WideToUtf8(bHash) + "\" for deletion.\r\n"), 1u);
  // One failed rename does not stop the pass: the rest of B's set is marked and the hash file
  // keeps its plain name.
  std::vector<std::wstring> b = Marked(SetOf(kVolumeB, kGuid));
  std::erase(b, bHash + L".dlt");
  b.push_back(bHash);
  EXPECT_EQ(Present(), Expect({SetOf(kVolumeA, kGuid), b, Marked(SetOf(kVolumeC, kGuid)), SetOf(kVolumeA, kOtherGuid)}));

  // Unmarking never replaces a file of the same name: the marked copy stays and is reported.
  const std::wstring cState = MakeControlFileName(MakeControlFileBase(kVolumeC, kGuid), kKindState);
  // Puts a plain file beside the marked one, so taking off the mark would have to overwrite it.
  Make({cState});
  UnmarkControlFiles(kGuid, {kVolumeC});
  EXPECT_EQ(log_.Count("WARN: Unable to remove deletion mark from the \"" + WideToUtf8(cState) + ".dlt\" file.\r\n"), 1u);
  EXPECT_TRUE(fs::exists(Folder() / WideToUtf8(cState + L".dlt")));
  EXPECT_EQ(testbed::ReadAll(Folder() / WideToUtf8(cState)), "x");
}

}  // namespace
