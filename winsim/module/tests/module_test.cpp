/*
 * Checks the module functions against the real test executable: its path is compared with what
 * /proc/self/exe says, and its version resource is read back from the file on disk.
 */
#include "winsim/module/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(ModuleTest, ExecutablePathComesFromProcAndTheFolderCanBeMovedForTests) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink writes no terminating NUL, so the string is built from the returned length.
  std::string real(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(winsim::ExecutablePathUtf8(), real);
  winsim::SetExecutableFolderForTesting("/tmp/elsewhere/");
  EXPECT_EQ(winsim::ExecutablePath(), L"/tmp/elsewhere/winsim_module_test");
  // The folder is process-wide state; the version test reads the file at ExecutablePath(), which
  // must be the real one again.
  winsim::SetExecutableFolderForTesting("");
  EXPECT_EQ(winsim::ExecutablePathUtf8(), real);
}

TEST(ModuleTest, VersionResourceSuppliedByTheBuildIsReadBackFromTheFile) {
  auto res = winsim::GetFileVersionInfo(winsim::ExecutablePath());
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->translations.size(), 1u);
  EXPECT_EQ(res->translations[0].first, 0x0409);
  EXPECT_EQ(res->translations[0].second, 0x04b0);
  // "040904B0" joins the two translation numbers, 0x0409 and 0x04b0.
  EXPECT_EQ(winsim::QueryVersionString(*res, L"\\StringFileInfo\\040904B0\\FileVersion"), L"2.44.2034.0");
  EXPECT_FALSE(winsim::QueryVersionString(*res, L"\\StringFileInfo\\040704b0\\FileVersion").has_value());
  // A file without the resource, or no file at all.
  EXPECT_FALSE(winsim::GetFileVersionInfo(L"/bin/sh").has_value());
  EXPECT_FALSE(winsim::GetFileVersionInfo(L"/nonexistent/file").has_value());
}

}  // namespace
