/*
 * Runs RestrictToOwner on real files in a temporary folder and reads the modes back from the file
 * system, so a call that reports success without changing anything fails the test. The fixture's
 * files begin at 0644, which makes both a change to 0600 and a mode left alone visible.
 */
#include "winsim/acl/owner_only_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testbed/temp_dir/temp_dir.h"

namespace winsim {
namespace {

// lstat looks at the name itself, so a symbolic link is not followed to its target.
std::uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class OwnerOnlyFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  // A regular file with mode 0644.
  std::string MakeFile(const std::string& name) {
    const std::string path = Path(name);
    std::ofstream(path) << "text";
    // The umask can narrow the mode of a new file, so 0644 is set explicitly.
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    return path;
  }
  testbed::TempDir dir_{"owner_only"};
};

TEST_F(OwnerOnlyFileTest, ARegularFileIsRestricted) {
  const std::string path = MakeFile("file");
  EXPECT_EQ(RestrictToOwner(path), kErrorSuccess);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(RestrictToOwner(Path("missing")), kErrorFileNotFound);
}

// Whatever is planted at the path, nothing the path leads to changes.
TEST_F(OwnerOnlyFileTest, ALinkOrSpecialFileInPlaceIsRefusedAndLeftAsItIs) {
  const std::string target = MakeFile("target");
  ASSERT_EQ(::symlink(target.c_str(), Path("symlink").c_str()), 0);
  // This raises the target's link count to 2, the only thing that sets the name apart from an
  // ordinary regular file.
  ASSERT_EQ(::link(target.c_str(), Path("hardlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(Path("fifo").c_str(), 0644), 0);
  struct {
    const char* name;
    WinError expected;
  } cases[] = {
      {"symlink", kErrorStoppedOnSymlink},
      {"hardlink", kErrorStoppedOnSymlink},
      {"fifo", kErrorAccessDenied},  // and the open does not wait for a writer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RestrictToOwner(Path(c.name)), c.expected);
    // Both links lead to this file, so a change made through either would show here.
    EXPECT_EQ(ModeOf(target), 0644u);
  }
  EXPECT_EQ(ModeOf(Path("fifo")), 0644u);
}

}  // namespace
}  // namespace winsim
