/*
 * Exercises replacement and locking of state files under injected faults, a killed writer and
 * competing processes. Most tests first store known content, then disturb a read or a replacement,
 * and finally read the file back to see that it is either wholly old or wholly new. Counting
 * folder entries shows whether a temporary was left behind.
 */
#include "winsim/paths/state_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/files/faulty_file_system.h"

namespace winsim {
namespace {

// Counts direct entries only, without descending into subfolders.
int EntriesIn(const std::filesystem::path& folder) {
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++entries;
  }
  return entries;
}

TEST(StateFileTest, ReplaceKeepsModeAndLeavesNoTemporaries) {
  testbed::TempMachineRoot root;
  // "sub" does not exist yet, so the first replacement must also create the folder.
  const auto file = root.path() / "sub" / "state.json";
  EXPECT_FALSE(ReadWholeFile(file));
  ASSERT_EQ(ReplaceFileAtomically(file, "first", 0600), kErrorSuccess);
  ASSERT_EQ(ReplaceFileAtomically(file, "second", 0600), kErrorSuccess);
  EXPECT_EQ(ReadWholeFile(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two replacements used two temporaries, and only the target remains.
  EXPECT_EQ(EntriesIn(file.parent_path()), 1);
}

// Whichever step of a replacement fails, the old file stays byte for byte and no temporary is left.
TEST(StateFileTest, AFailedStepLeavesTheOldFileAndNoTemporary) {
  testbed::TempMachineRoot root;
  const auto file = root.path() / "state.json";
  ASSERT_EQ(ReplaceFileAtomically(file, "old"), kErrorSuccess);
  struct Case {
    FileCall call;
    int error;
    // The Win32 number FromErrno gives for `error`; EIO and EISDIR have no case of their own and
    // become kErrorWriteFault.
    WinError result;
  } cases[] = {{FileCall::open, EACCES, kErrorAccessDenied}, {FileCall::setMode, EPERM, kErrorAccessDenied},
               {FileCall::write, ENOSPC, kErrorWriteFault},  {FileCall::sync, EIO, kErrorWriteFault},
               {FileCall::close, EIO, kErrorWriteFault},     {FileCall::rename, EISDIR, kErrorWriteFault}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FileCallName(c.call));
    FaultyFileSystem faulty;
    ScopedFileSystem scope(faulty);
    // ".tmp." occurs in the name ReplaceFileWhole makes for its temporary, not in "state.json".
    faulty.Fail(c.call, 1, c.error, ".tmp.");
    EXPECT_EQ(ReplaceFileAtomically(file, "new"), c.result);
    EXPECT_EQ(ReadWholeFile(file), "old");
    EXPECT_EQ(EntriesIn(root.path()), 1);
  }
}

// With a fixed temporary name: a leftover temporary is overwritten, the failed step is named, the seam runs
// just before the rename, and a failure removes the temporary.
TEST(StateFileTest, AFixedTemporaryIsReusedAndTheFailedStepNamed) {
  testbed::TempMachineRoot root;
  const auto file = root.path() / "stats.json";
  const auto temp = root.path() / "stats.json.temp";
  ASSERT_EQ(ReplaceFileAtomically(temp, "left over from a crash"), kErrorSuccess);
  bool seen = false;
  ReplaceFileOptions options;
  options.temp = temp;
  options.beforeRename = [&] {
    seen = true;
    // By now the temporary is written, flushed and closed, so it reads back whole.
    EXPECT_EQ(ReadWholeFile(temp), "old");
  };
  const ReplaceResult first = ReplaceFileWhole(file, "old", options);
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(seen);
  EXPECT_EQ(ReadWholeFile(file), "old");
  struct Case {
    FileCall call;
    ReplaceStep step;
  } cases[] = {{FileCall::open, ReplaceStep::kOpen},   {FileCall::write, ReplaceStep::kWrite},
               {FileCall::sync, ReplaceStep::kSync},   {FileCall::close, ReplaceStep::kSync},
               {FileCall::rename, ReplaceStep::kRename}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FileCallName(c.call));
    FaultyFileSystem faulty;
    ScopedFileSystem scope(faulty);
    faulty.Fail(c.call, 1, EIO, ".temp");
    // `exclusive` stays false, so a temporary of that name would be truncated and not refused.
    const ReplaceResult result = ReplaceFileWhole(file, "new", {.temp = temp});
    EXPECT_EQ(result.failed, c.step);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(ReadWholeFile(file), "old");
    // This holds for the kOpen case too, although that path unlinks nothing: the first replacement
    // had already renamed the temporary away.
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

// A failed read after part of the file was read is a failure, not a shorter file.
TEST(StateFileTest, ReadWholeFileFailsAfterAPartialRead) {
  testbed::TempMachineRoot root;
  const auto file = root.path() / "state.json";
  // 200000 bytes exceed the 65536-byte buffer, so reading takes several rounds: three full ones
  // make 196608 and 3392 bytes remain.
  ASSERT_EQ(ReplaceFileAtomically(file, std::string(200000, 'x')), kErrorSuccess);
  FaultyFileSystem faulty;
  ScopedFileSystem scope(faulty);
  faulty.FailAfterPartialRead(1, 100, EIO, "state.json");
  EXPECT_EQ(ReadWholeFile(file), std::nullopt);
  // A short read is no error; the next one continues at the offset reached.
  faulty.ShortRead(1, 7, "state.json");
  EXPECT_EQ(ReadWholeFile(file), std::string(200000, 'x'));
}

// A writer killed after its data reached the disk but before the rename leaves the old file whole.
TEST(StateFileTest, AWriterKilledBeforeTheRenameLeavesTheOldFile) {
  testbed::TempMachineRoot root;
  const auto file = root.path() / "state.json";
  ASSERT_EQ(ReplaceFileAtomically(file, "old"), kErrorSuccess);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FaultyFileSystem faulty;
    ScopedFileSystem scope(faulty);
    // Dying at the rename skips the cleanup code, so this test checks the old content and does not
    // count entries. If the child survived, it would exit normally and WIFSIGNALED would fail.
    faulty.KillAt(FileCall::rename, 1);
    ReplaceFileAtomically(file, "new");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(ReadWholeFile(file), "old");
}

// Writers in several processes each add one line under the lock; none is lost.
TEST(StateFileTest, LockedReadModifyWriteAcrossProcessesLosesNothing) {
  testbed::TempMachineRoot root;
  const auto file = root.path() / "counter";
  const auto lock = root.path() / "counter.lock";
  constexpr int kProcs = 6, kEach = 40;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // The lock spans the read, the append and the replacement, and is released at the end of
        // each round so that the processes interleave. It sits on a separate file because every
        // rename puts a new file under the name "counter", and a lock on the old one would no
        // longer keep others out.
        FileLock held(lock, FileLock::Mode::kExclusive);
        // The first writer finds no file and starts from an empty text.
        std::string text = ReadWholeFile(file).value_or("");
        text += "x";
        // _exit ends the child without running the parent's test teardown, and status 1 is noticed
        // by the parent's check below.
        if (ReplaceFileAtomically(file, text) != kErrorSuccess) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    int status = 0;
    ::wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each round adds one character, so 6 processes with 40 rounds make 240; a lost update would
  // leave fewer.
  EXPECT_EQ(ReadWholeFile(file).value_or("").size(), size_t{kProcs * kEach});
}

}  // namespace
}  // namespace winsim
