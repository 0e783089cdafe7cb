/*
 * Runs the file seam against real files in a temporary folder: open options on the real system,
 * nested scopes, then injected faults. File contents are checked through an ifstream, apart from
 * the seam, so a wrong write cannot be masked by the code under test. Steps within a test build on
 * one another: the offsets, contents and armed faults left by one block are what the next one
 * counts on.
 */
#include "winsim/files/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testbed/temp_dir/temp_dir.h"
#include "winsim/files/faulty_file_system.h"

namespace fs = std::filesystem;

namespace winsim {
namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// F_GETFD fails on a closed number. The answer holds only until another open reuses that number,
// so check right after the close.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class FileSystemTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  testbed::TempDir dir_{"files"};
};

TEST_F(FileSystemTest, OpenOptionsDoWhatTheySay) {
  FileSystem& files = RealFileSystem();
  const OpenOptions create{.access = FileAccess::write, .create = true, .exclusive = true, .mode = 0600};
  UniqueFd file;
  ASSERT_EQ(files.Open(Path("a"), create, &file), 0);
  ASSERT_EQ(WriteAll(files, file.get(), "abc", 3), 0);
  FileStatus status;
  ASSERT_EQ(files.StatOpen(file.get(), &status), 0);
  EXPECT_EQ(status.kind, FileKind::regular);
  EXPECT_EQ(status.size, 3u);
  // 0600 grants nothing to group or others, and a umask can only clear bits, so this holds under
  // any umask.
  EXPECT_EQ(status.mode & 0077, 0u);
  EXPECT_EQ(file.Close(), 0);

  UniqueFd again;
  EXPECT_EQ(files.Open(Path("a"), create, &again), EEXIST);
  EXPECT_FALSE(again.valid());

  UniqueFd appending;
  ASSERT_EQ(files.Open(Path("a"), {.access = FileAccess::write, .append = true}, &appending), 0);
  // Puts the offset at the start, so "de" can land after "abc" only because of the append option.
  ASSERT_EQ(files.Seek(appending.get(), 0, SeekFrom::begin, nullptr), 0);
  ASSERT_EQ(WriteAll(files, appending.get(), "de", 2), 0);
  EXPECT_EQ(ReadAll(Path("a")), "abcde");

  std::size_t done = 0;
  ASSERT_EQ(files.WriteAt(appending.get(), "X", 1, 0, &done), 0);  // with append: at the end
  EXPECT_EQ(ReadAll(Path("a")), "abcdeX");

  UniqueFd truncating;
  ASSERT_EQ(files.Open(Path("a"), {.access = FileAccess::readWrite, .truncate = true}, &truncating), 0);
  EXPECT_EQ(ReadAll(Path("a")), "");

  ASSERT_EQ(::symlink(Path("a").c_str(), Path("link").c_str()), 0);
  UniqueFd link;
  // The same link is refused with noFollow and followed without it.
  EXPECT_EQ(files.Open(Path("link"), {.noFollow = true}, &link), ELOOP);
  EXPECT_EQ(files.Open(Path("link"), {}, &link), 0);
}

TEST_F(FileSystemTest, ScopesNestAndDescriptorsCloseThroughTheSeamThatOpenedThem) {
  EXPECT_EQ(&CurrentFileSystem(), &RealFileSystem());
  int fd = -1;
  {
    FaultyFileSystem outer;
    ScopedFileSystem outerScope(outer);
    {
      FaultyFileSystem inner;
      ScopedFileSystem innerScope(inner);
      EXPECT_EQ(&CurrentFileSystem(), &inner);
    }
    EXPECT_EQ(&CurrentFileSystem(), &outer);
    // Declared after `outer` and so destroyed before it, as a closer must outlive the descriptors
    // that use it.
    UniqueFd file;
    ASSERT_EQ(CurrentFileSystem().Open(Path("f"), {.access = FileAccess::write, .create = true}, &file), 0);
    fd = file.get();
    UniqueFd moved = std::move(file);
    EXPECT_FALSE(file.valid());
    // The move hands over the descriptor and its closer without closing; the one close comes from
    // the reset below.
    EXPECT_EQ(outer.Count(FileCall::close), 0u);
    moved.reset();
    EXPECT_FALSE(IsOpen(fd));
    ASSERT_EQ(outer.Count(FileCall::close), 1u);
    // A close is given only a descriptor, yet its record carries the path used at Open.
    EXPECT_EQ(outer.Calls().back().path, Path("f"));
  }
  EXPECT_EQ(&CurrentFileSystem(), &RealFileSystem());
}

TEST_F(FileSystemTest, FaultsHitTheChosenCallsOnly) {
  FaultyFileSystem files;
  UniqueFd a, b;
  ASSERT_EQ(files.Open(Path("data"), {.access = FileAccess::readWrite, .create = true}, &a), 0);
  ASSERT_EQ(files.Open(Path("other"), {.access = FileAccess::readWrite, .create = true}, &b), 0);
  std::size_t done = 0;

  // The second write on "data" fails; writes elsewhere do not count.
  files.Fail(FileCall::write, 2, ENOSPC, "data");
  EXPECT_EQ(files.Write(a.get(), "1", 1, &done), 0);
  EXPECT_EQ(files.Write(b.get(), "1", 1, &done), 0);
  EXPECT_EQ(files.Write(a.get(), "2", 1, &done), ENOSPC);
  EXPECT_EQ(files.Write(a.get(), "3", 1, &done), 0);
  // The refused "2" never reached the file, and the write after it went through.
  EXPECT_EQ(ReadAll(Path("data")), "13");

  // Every sync on "other", from now on.
  files.FailEvery(FileCall::sync, EIO, "other");
  EXPECT_EQ(files.Sync(b.get()), EIO);
  EXPECT_EQ(files.Sync(b.get()), EIO);
  EXPECT_EQ(files.Sync(a.get()), 0);

  // A short write: WriteAll resumes after it; a write that takes nothing is a failure.
  files.ShortWrite(FileCall::write, 1, 2, "data");
  std::size_t written = 0;
  // The first write takes "45" and a second one the remaining "678".
  EXPECT_EQ(WriteAll(files, a.get(), "45678", 5, &written), 0);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(ReadAll(Path("data")), "1345678");
  files.ShortWrite(FileCall::writeAt, 1, 0);
  // The single call reports success with nothing done; it is WriteAll, below, that turns the lack
  // of progress into EIO.
  EXPECT_EQ(files.WriteAt(a.get(), "zz", 2, 0, &done), 0);
  EXPECT_EQ(done, 0u);
  files.ShortWrite(FileCall::write, 1, 0);
  EXPECT_EQ(WriteAll(files, a.get(), "9", 1, &written), EIO);
  EXPECT_EQ(written, 0u);

  // A short read on "data" only; then a read that stops part-way and breaks on the next call.
  char got[8] = {};
  files.ShortRead(1, 3, "data");
  // "other" holds one byte, so this read is whole, and it does not use up the fault meant for
  // "data".
  EXPECT_EQ(files.ReadAt(b.get(), got, 8, 0, &done), 0);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(files.ReadAt(a.get(), got, 8, 0, &done), 0);
  EXPECT_EQ(std::string(got, done), "134");
  // Counting starts when the fault is set: the earlier reads do not use it up.
  files.ShortRead(1, 0);
  EXPECT_EQ(files.ReadAt(a.get(), got, 8, 0, &done), 0);
  EXPECT_EQ(done, 0u);
  // Counted from here, the first read is whole (7 bytes), the second stops after 2, the third
  // fails with EIO and the fourth is whole again.
  files.FailAfterPartialRead(2, 2, EIO, "data");
  EXPECT_EQ(files.ReadAt(a.get(), got, 8, 0, &done), 0);
  EXPECT_EQ(done, 7u);
  EXPECT_EQ(files.ReadAt(a.get(), got, 8, 0, &done), 0);
  EXPECT_EQ(std::string(got, done), "13");
  EXPECT_EQ(files.ReadAt(a.get(), got + 2, 6, 2, &done), EIO);
  EXPECT_EQ(files.ReadAt(a.get(), got, 8, 0, &done), 0);
  EXPECT_EQ(done, 7u);

  // A rename matches either of its paths; the failed one changes nothing.
  files.Fail(FileCall::rename, 1, EXDEV, "data");
  // Here the pattern is met by the target path, not by the source.
  EXPECT_EQ(files.Rename(Path("other"), Path("data")), EXDEV);
  EXPECT_TRUE(fs::exists(Path("other")));
  EXPECT_EQ(ReadAll(Path("data")), "1345678");

  // A failed close still releases the descriptor.
  const int fd = a.get();
  files.Fail(FileCall::close, 1, EIO);
  EXPECT_EQ(a.Close(), EIO);
  EXPECT_FALSE(IsOpen(fd));
}

}  // namespace
}  // namespace winsim
