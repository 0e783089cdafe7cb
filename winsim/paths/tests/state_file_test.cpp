#include "winsim/paths/state_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testbed/machine_root/temp_machine_root.h"

namespace winsim {
namespace {

TEST(StateFileTest, ReplaceKeepsModeAndLeavesNoTemporaries) {
  testbed::TempMachineRoot root;
  const auto file = root.path() / "sub" / "state.json";
  EXPECT_FALSE(ReadWholeFile(file));
  ASSERT_EQ(ReplaceFileAtomically(file, "first", 0600), kErrorSuccess);
  ASSERT_EQ(ReplaceFileAtomically(file, "second", 0600), kErrorSuccess);
  EXPECT_EQ(ReadWholeFile(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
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
        FileLock held(lock, FileLock::Mode::kExclusive);
        std::string text = ReadWholeFile(file).value_or("");
        text += "x";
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
  EXPECT_EQ(ReadWholeFile(file).value_or("").size(), size_t{kProcs * kEach});
}

}  // namespace
}  // namespace winsim
