/*
 * Runs both functions on real files in the log capture's folder and checks mode bits, ACL entries,
 * content and log lines. Each refusal test also checks that the file already there, or the one a
 * link names, is left as it was.
 */
#include "common/restricted_file/restricted_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"

namespace {

// Returns what the command prints, with stderr merged in, so comparing with an empty string also
// catches warnings. A nonzero exit status puts "failed: " in front, which keeps a failed command
// from passing as empty output.
std::string Shell(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  std::string output;
  std::array<char, 4096> chunk;
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  return pclose(pipe) == 0 ? output : "failed: " + output;
}

// lstat looks at a link itself rather than at its target. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits, so a plain owner-only file gives 0600.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class RestrictedFileTest : public ::testing::Test {
 protected:
  std::filesystem::path Path(const char* name) const { return log_.folder() / name; }
  std::wstring Wide(const std::filesystem::path& path) const { return Utf8ToWide(path.string()); }
  testbed::LogCapture log_;
};

TEST_F(RestrictedFileTest, CreateMakesAnOwnerOnlyFileAndNeverTouchesAnExistingOneOrALink) {
  const std::filesystem::path fresh = Path("fresh.cfg");
  ASSERT_TRUE(CreateFileWithRestrictedDacl(Wide(fresh)));
  EXPECT_EQ(ModeOf(fresh), 0600u);
  EXPECT_EQ(testbed::ReadAll(fresh), "");

  const std::filesystem::path existing = Path("permid.cfg");
  testbed::WriteAll(existing, "secret");
  EXPECT_FALSE(CreateFileWithRestrictedDacl(Wide(existing)));
  EXPECT_EQ(testbed::ReadAll(existing), "secret");
  // 0x50 is 80, ERROR_FILE_EXISTS.
  EXPECT_EQ(log_.Count("Failed CreateFileW (0x00000050)"), 1u);

  // A dangling link at the path: the file it names is not made.
  const std::filesystem::path target = Path("elsewhere.cfg");
  std::filesystem::create_symlink(target, Path("link.cfg"));
  EXPECT_FALSE(CreateFileWithRestrictedDacl(Wide(Path("link.cfg"))));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(RestrictedFileTest, ApplyLeavesTheModeAndNoExtendedEntries) {
  const std::filesystem::path file = Path("lc_config.cfg");
  testbed::WriteAll(file, "x");
  // Sets the exact mode whatever the umask was, so the later 0600 can only come from the call
  // under test.
  std::filesystem::permissions(file, std::filesystem::perms(0664));
  ASSERT_EQ(Shell("setfacl -m u:nobody:rw '" + file.string() + "'"), "");
  // Proves that the extra entry is really there first; otherwise its absence afterwards would show
  // nothing.
  ASSERT_NE(Shell("getfacl -cp '" + file.string() + "'").find("user:nobody:rw-"), std::string::npos);
  ASSERT_TRUE(ApplyRestrictedDaclToPath(Wide(file)));
  EXPECT_EQ(ModeOf(file), 0600u);
  // The whole listing is compared, so a leftover named user or mask line would fail the test.
  EXPECT_EQ(Shell("getfacl -cp '" + file.string() + "'"), "user::rw-\ngroup::---\nother::---\n\n");
  EXPECT_EQ(testbed::ReadAll(file), "x");
}

TEST_F(RestrictedFileTest, ApplyRefusesALinkAndLeavesItsTarget) {
  const std::filesystem::path target = Path("target.txt");
  testbed::WriteAll(target, "t");
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  std::filesystem::create_symlink(target, Path("planted.cfg"));
  EXPECT_FALSE(ApplyRestrictedDaclToPath(Wide(Path("planted.cfg"))));
  EXPECT_EQ(ModeOf(target), 0644u);
  // 681 is ERROR_STOPPED_ON_SYMLINK: the link is refused, not followed.
  EXPECT_EQ(log_.Count("First SetNamedSecurityInfo call failed: 681"), 1u);
}

}  // namespace
