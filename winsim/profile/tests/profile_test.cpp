/*
 * Checks the profile lookups and the folder calls built on them, with a temporary machine root in
 * each test. The tests store a profile through Replace, or write the file directly to get past its
 * check, and then read it back through the public functions. Because lookups read the file again,
 * a new profile takes effect at once and needs no reset in between.
 */
#include "winsim/profile/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "testbed/files/whole_file.h"
#include "testbed/json/hostile_json.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/machine/profile_json.h"
#include "winsim/profile/system_folders.h"

namespace winsim {
namespace {

TEST(MachineProfileTest, LookupsFollowMemberPathsAndTypes) {
  testbed::TempMachineRoot root;
  EXPECT_FALSE(profile::Text({"folders", "windows"}));  // no profile at all

  ASSERT_EQ(profile::Replace(R"({"a": {"t": "x", "n": 7, "b": true, "l": ["p", "q"], "m": {"k2": "v2", "k1": "v1"},
                                      "mixed": ["p", 1], "nul": null}})"),
            kErrorSuccess);
  EXPECT_EQ(profile::Text({"a", "t"}), "x");
  EXPECT_EQ(profile::Integer({"a", "n"}), 7);
  EXPECT_EQ(profile::Boolean({"a", "b"}), true);
  EXPECT_FALSE(profile::Text({"a", "n"}));  // wrong type reads as absent
  // The member "t" is a text, so the walk finds no object to step into.
  EXPECT_FALSE(profile::Text({"a", "t", "deeper"}));
  EXPECT_EQ(profile::TextList({"a", "l"}), (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(profile::TextList({"a", "mixed"}));
  auto map = profile::TextMap({"a", "m"});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  // The document lists k2 first; the result follows the names, not the document.
  EXPECT_EQ((*map)[0].first, "k1");
  EXPECT_EQ(profile::MemberNames({"a", "m"}), (std::vector<std::string>{"k1", "k2"}));
  // The folder lookup relies on this to tell a null entry from a missing one.
  EXPECT_TRUE(profile::Has({"a", "nul"}));
  EXPECT_FALSE(profile::Has({"a", "none"}));

  EXPECT_EQ(profile::Replace("{not json"), kErrorInvalidData);
  EXPECT_EQ(profile::Text({"a", "t"}), "x");  // the old profile stays
}

// Both readers and the writer's check: a deep, huge, out-of-range or invalid profile reads as
// absent and is never written; one at the nesting bound reads.
TEST(MachineProfileTest, HostileProfilesReadAsAbsent) {
  testbed::TempMachineRoot root;
  const std::string valid = R"({"folders": {"windows": "C:\\W"}})";
  for (const auto& c : testbed::HostileJsonCases(valid, {.maxBytes = profile::kProfileMaxBytes})) {
    SCOPED_TRACE(c.name);
    // Restores the valid profile for each case, because the previous one left its hostile text in
    // the file.
    ASSERT_EQ(profile::Replace(valid), kErrorSuccess);
    EXPECT_EQ(profile::Replace(c.text), kErrorInvalidData);
    EXPECT_EQ(profile::Text({"folders", "windows"}), "C:\\W");
    // Bypasses the check in Replace, so the readers have to refuse the text themselves.
    testbed::WriteAll(profile::ProfilePath(), c.text);
    EXPECT_FALSE(profile::Text({"folders", "windows"}));
    EXPECT_FALSE(profile::LoadObject());
  }
  ASSERT_EQ(profile::Replace(testbed::WithNestedMember(valid, 64)), kErrorSuccess);
  EXPECT_EQ(profile::Text({"folders", "windows"}), "C:\\W");
  EXPECT_TRUE(profile::LoadObject());
}

TEST(MachineProfileTest, FoldersHaveDefaultsOverridesAndFailures) {
  testbed::TempMachineRoot root;
  wchar_t wide[kMaxPath];
  char narrow[kMaxPath];
  WinError error = 0;
  // The length of C:\Windows without its terminator.
  EXPECT_EQ(GetWindowsDirectoryW(wide, kMaxPath, &error), 10u);
  EXPECT_EQ(std::wstring(wide), L"C:\\Windows");
  ASSERT_EQ(SHGetFolderPathA(kCsidlSystem, narrow), kSOk);
  EXPECT_EQ(std::string(narrow), "C:\\Windows\\system32");
  // 5 is not among the three folder numbers that are handled, so the profile plays no part in this
  // failure.
  EXPECT_EQ(SHGetFolderPathW(5, wide), kEInvalidArg);
  ASSERT_EQ(SHGetFolderPathW(kCsidlAppData, wide), kSOk);
  EXPECT_EQ(std::wstring(wide), L"C:\\Users\\Default\\AppData\\Roaming");

  ASSERT_EQ(profile::Replace(R"({"folders": {"windows": "D:\\WinNT", "system": null, "appdata": "E:\\Roam"}})"),
            kErrorSuccess);
  // D:\WinNT has 8 characters, hence 9 with the terminator here and 8 from the next call, which
  // fits.
  EXPECT_EQ(GetWindowsDirectoryA(narrow, 3, &error), 9u);  // too small: the size it needs
  EXPECT_EQ(GetWindowsDirectoryA(narrow, kMaxPath, &error), 8u);
  EXPECT_EQ(std::string(narrow), "D:\\WinNT");
  EXPECT_EQ(SHGetFolderPathW(kCsidlSystem, wide), kEFail);
  ASSERT_EQ(SHGetFolderPathA(kCsidlAppData, narrow), kSOk);
  EXPECT_EQ(std::string(narrow), "E:\\Roam");
  // Replaces the whole document, so the earlier overrides for the other two folders are gone as
  // well and only the null entry remains.
  ASSERT_EQ(profile::Replace(R"({"folders": {"appdata": null}})"), kErrorSuccess);
  EXPECT_EQ(SHGetFolderPathW(kCsidlAppData, wide), kEFail);
}

}  // namespace
}  // namespace winsim
