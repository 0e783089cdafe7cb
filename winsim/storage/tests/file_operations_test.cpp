/*
 * Checks file and clock calls that take Windows' names and answer with its error codes, run
 * against real host files and a replaced machine profile. Each test that touches files or the
 * profile first creates a temporary machine root. The file test is one sequence in which later
 * moves and deletions depend on what earlier steps left on disk. Time comes from a manual clock,
 * so elapsed time is compared exactly and long sleeps cost nothing.
 */
#include "winsim/storage/file_operations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/clock/clock.h"
#include "winsim/profile/profile.h"
#include "winsim/profile/system_folders.h"
#include "winsim/text/utf.h"

namespace {

TEST(FileOperations, WildcardsMatchAsWindowsDoes) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool matches;
  } cases[] = {
      {L"*", L"anything.txt", true},      {L"*.*", L"noext", true},          {L"*.*", L"a.b", true},
      {L"*.TXT", L"notes.txt", true},     {L"writer???.xml", L"writer001.xml", true},
      {L"writer???.xml", L"writer01.xml", false}, {L"writer???.xml", L"writer0001.xml", false},
      {L"a*b*c", L"axxbyyc", true},       {L"a*b*c", L"axxbyy", false},      {L"?", L"", false},
      {L"snapshotDetails_release_*.txt", L"snapshotDetails_release_30000000000000000123.txt", true},
      {L"x.*", L"x", true},               {L"x.*", L"xy", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(winsim::MatchesWildcard(c.pattern, c.name), c.matches) << winsim::WideToUtf8(c.pattern) << " / "
                                                                      << winsim::WideToUtf8(c.name);
}

TEST(FileOperations, ListingMovingAndDeletingHostFiles) {
  testbed::TempMachineRoot root;
  const std::filesystem::path dir = root.path() / "agent";
  // A folder carrying a matching extension, so the listing has to return it and flag it as a
  // directory, and DeleteFileW has to refuse it.
  std::filesystem::create_directories(dir / "sub.txt");
  testbed::WriteAll((dir / "b.txt").string(), "b");
  testbed::WriteAll((dir / "A.TXT").string(), "a");
  const std::wstring folder = winsim::Utf8ToWide(dir.string()) + L"/";

  winsim::FindData data;
  winsim::FileFind find;
  ASSERT_EQ(winsim::FindFirstFileW(folder + L"*.txt", &data, &find), 0u);
  // FindFirstFileW has already delivered the first match, so the list is seeded with it before the
  // loop asks for more.
  std::vector<std::pair<std::wstring, bool>> seen{{data.fileName, data.directory}};
  while (winsim::FindNextFileW(find, &data) == 0) seen.emplace_back(data.fileName, data.directory);
  // Compared as a sequence: names must come in this order, not in whatever order the host folder
  // yields them.
  EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, bool>>{{L"A.TXT", false}, {L"b.txt", false}, {L"sub.txt", true}}));
  EXPECT_EQ(winsim::FindNextFileW(find, &data), winsim::kErrorNoMoreFiles);
  EXPECT_EQ(winsim::FindClose(find), 0u);
  // A pattern without a match in an existing folder and a search in a missing folder give
  // different codes.
  EXPECT_EQ(winsim::FindFirstFileW(folder + L"*.doc", &data, &find), winsim::kErrorFileNotFound);
  EXPECT_EQ(winsim::FindFirstFileW(folder + L"missing/*", &data, &find), winsim::kErrorPathNotFound);

  // Without replacing, a taken name is refused and both files stay; with it, the target is replaced.
  EXPECT_EQ(winsim::MoveFileExW(folder + L"b.txt", folder + L"A.TXT", winsim::kMoveFileWriteThrough),
            winsim::kErrorAlreadyExists);
  EXPECT_EQ(testbed::ReadAll((dir / "A.TXT").string()), "a");
  EXPECT_EQ(winsim::MoveFileExW(folder + L"b.txt", folder + L"c.txt", winsim::kMoveFileWriteThrough), 0u);
  // b.txt has become c.txt and now replaces A.TXT, which must therefore hold "b" with no c.txt
  // left behind.
  EXPECT_EQ(winsim::MoveFileExW(folder + L"c.txt", folder + L"A.TXT", winsim::kMoveFileReplaceExisting), 0u);
  EXPECT_EQ(testbed::ReadAll((dir / "A.TXT").string()), "b");
  EXPECT_FALSE(std::filesystem::exists(dir / "c.txt"));
  EXPECT_EQ(winsim::MoveFileExW(folder + L"gone.txt", folder + L"x.txt", 0), winsim::kErrorFileNotFound);
  EXPECT_EQ(winsim::DeleteFileW(folder + L"A.TXT"), 0u);
  EXPECT_EQ(winsim::DeleteFileW(folder + L"A.TXT"), winsim::kErrorFileNotFound);
  EXPECT_EQ(winsim::DeleteFileW(folder + L"sub.txt"), winsim::kErrorAccessDenied);
}

TEST(FileOperations, EnvironmentStringsAndSystemTime) {
  testbed::TempMachineRoot root;
  ASSERT_EQ(winsim::profile::Replace(R"({"folders": {"windows": "D:\\WinNT"},
    "environment": {"ProgramData": "C:\\ProgramData", "Empty": ""}})"), 0u);
  // The first two names follow the profile's Windows folder, the third its environment member; all
  // are found without regard to case.
  EXPECT_EQ(winsim::ExpandEnvironmentStringsW(L"%SystemRoot%\\system32;%WINDIR%;%programdata%\\x"),
            L"D:\\WinNT\\system32;D:\\WinNT;C:\\ProgramData\\x");
  // A percent sign that closes an unknown name must still be able to open the next one. Pairing
  // them off two by two would join `% of %`, then `% and %`, and never reach `%Empty%`, which has
  // to vanish here.
  EXPECT_EQ(winsim::ExpandEnvironmentStringsW(L"100% of %Unknown% and %Empty%|%"), L"100% of %Unknown% and |%");

  winsim::ManualClock clock;
  const std::uint64_t before = winsim::GetSystemTimeAsFileTime();
  clock.Advance(std::chrono::seconds(2));
  // FILETIME counts units of 100 ns, so 2 s are 2 * 10,000,000 units.
  EXPECT_EQ(winsim::GetSystemTimeAsFileTime() - before, 20'000'000u);
  // 2024-01-01T00:00:00Z is 133485408000000000 in FILETIME units; now is later.
  EXPECT_GT(before, 133485408000000000u);
}

TEST(FileOperations, ManualClockEndsLongWaitsAtOnceAndRecordsThem) {
  winsim::ManualClock clock;
  clock.EndWaitsAtOnce(std::chrono::seconds(1));
  const auto start = winsim::SteadyClock::now();
  winsim::Sleep(33000);
  winsim::Sleep(1000);
  // The 1000 ms wait equals the limit and still ends at once. Both waits move the steady clock by
  // their full length, 33 s + 1 s.
  EXPECT_EQ(winsim::SteadyClock::now() - start, std::chrono::seconds(34));
  EXPECT_EQ(clock.WaitsBegun(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(33000),
                                                                         std::chrono::milliseconds(1000)}));
}

}  // namespace
