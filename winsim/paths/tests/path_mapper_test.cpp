/*
 * Checks path mapping through its public functions: a table of path forms, a replaced share
 * resolver, and the cut at the last separator. Expected paths are built from the temporary root.
 */
#include "winsim/paths/path_mapper.h"

#include <gtest/gtest.h>

#include "testbed/machine_root/temp_machine_root.h"

namespace winsim {
namespace {

TEST(PathMapperTest, ResolvesWindowsFormsBelowTheRoot) {
  testbed::TempMachineRoot root;
  const std::filesystem::path r = root.path();
  // In the clamped C: row, the first ".." removes "temp" and the other three find nothing left to
  // remove, so "etc/passwd" lands under drives/c. The share row with two ".." stops at its share
  // in the same way.
  struct Case {
    const char* in;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"D:\\cache", r / "drives/d/cache"},
      {"d:/cache/", r / "drives/d/cache"},
      {"C:\\temp\\mgmt_script.txt", r / "drives/c/temp/mgmt_script.txt"},
      {"C:", r / "drives/c"},
      {"C:\\temp\\..\\..\\..\\etc\\passwd", r / "drives/c/etc/passwd"},  // clamped at the drive root
      {"C:\\a\\.\\b\\..\\c", r / "drives/c/a/c"},
      {"\\\\?\\E:\\x", r / "drives/e/x"},
      {"\\\\Server\\Share\\x\\y", r / "shares/server/share/x/y"},
      {"\\\\server\\share\\..\\..\\other", r / "shares/server/share/other"},
      {"\\\\?\\UNC\\srv\\sh\\z", r / "shares/srv/sh/z"},
      {"\\windows\\temp", r / "drives/c/windows/temp"},
      {"\\\\server", std::nullopt},
      {"\\\\.\\PhysicalDrive0", std::nullopt},
      {"/var/tmp/x", std::filesystem::path("/var/tmp/x")},
      {"logs\\today.log", std::filesystem::path("logs/today.log")},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveWindowsPath(c.in), c.want) << c.in;
}

TEST(PathMapperTest, ShareTableIsReplaceable) {
  testbed::TempMachineRoot root;
  // The test resolver compares exact names because they arrive in the case they were written in;
  // only the default mapping lowers them.
  SetShareResolver([](std::string_view server, std::string_view share)
                       -> std::optional<std::filesystem::path> {
    if (server == "nas" && share == "backup") return std::filesystem::path("/mnt/nas");
    return std::nullopt;
  });
  EXPECT_EQ(ResolveWindowsPath("\\\\nas\\backup\\store"), std::filesystem::path("/mnt/nas/store"));
  // An unknown share yields nullopt with no fallback to the default folder.
  EXPECT_EQ(ResolveWindowsPath("\\\\nas\\other\\store"), std::nullopt);
  // The resolver is global to the process, so it is also reset for tests that follow.
  SetShareResolver(nullptr);
  EXPECT_EQ(ResolveWindowsPath("\\\\nas\\other"), root.path() / "shares/nas/other");
}

TEST(PathMapperTest, CutAtLastSeparatorTakesEitherSeparator) {
  EXPECT_EQ(CutAtLastSeparator("C:\\Program Files\\Voduzo\\Vuvovo.exe"), "C:\\Program Files\\Voduzo");
  EXPECT_EQ(CutAtLastSeparator("/opt/voduzo/bin/Vuvovo"), "/opt/voduzo/bin");
  EXPECT_EQ(CutAtLastSeparator("Vuvovo"), "Vuvovo");
}

}  // namespace
}  // namespace winsim
