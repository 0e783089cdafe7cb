// Whole-file copies: the bytes stay, holes and runs of zeros take no room (where the file system
// cannot share extents; where it can, the copy is a reflink), and a failure comes back as its errno.
#include "winsim/files/sparse_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/files/unique_fd.h"

namespace winsim {
namespace {

namespace fs = std::filesystem;

off_t Allocated(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_blocks * 512;
}

bool CanReflink(const fs::path& folder) {
  UniqueFd from(::open((folder / "probe-from").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd to(::open((folder / "probe-to").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  return ::ioctl(to.get(), FICLONE, from.get()) == 0;
}

TEST(SparseCopyTest, KeepsTheBytesWithoutWritingHolesOrZeroRuns) {
  const testbed::TempDir dir("sparse-copy");
  const fs::path source = dir.path() / "source.img", copy = dir.path() / "copy.img";
  const std::string data(65536, 'd'), zeros(1 << 20, '\0'), tail(4096, 't');
  {
    UniqueFd fd(::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::pwrite(fd.get(), zeros.data(), zeros.size(), 65536), static_cast<ssize_t>(zeros.size()));  // written zeros
    ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), 65536 + (1 << 20)), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), 8 << 20), static_cast<ssize_t>(tail.size()));  // a hole before
  }
  testbed::WriteAll(copy, "an older copy, longer than nothing");
  ASSERT_EQ(CopyFileSparse(source, copy), 0);
  EXPECT_EQ(testbed::ReadAll(copy), testbed::ReadAll(source));
  if (!CanReflink(dir.path())) {
    EXPECT_LT(Allocated(copy) + static_cast<off_t>(zeros.size()) / 2, Allocated(source));
  }

  EXPECT_EQ(CopyFileSparse(dir.path() / "missing", copy), ENOENT);
  EXPECT_EQ(CopyFileSparse(source, dir.path() / "no-folder" / "copy"), ENOENT);
}

}  // namespace
}  // namespace winsim
