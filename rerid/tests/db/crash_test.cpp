// Crash suite: child processes write blocks, flushing now and then, and are killed at a random
// moment; the store must reopen, hold every block flushed before the kill, keep at most one
// unsealed superchunk per writer and pass the independent file check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "store_test_util.h"

namespace rerid::testing {
namespace {

using db::DB;

// The child appends blocks; after each flush it records the count in `progress` (synced), so the
// parent knows which blocks had to survive.
[[noreturn]] void child_run(const fs::path& root, const fs::path& progress, uint64_t start) {
  auto db = DB::open(builder_for(root));
  if (!db.ok()) _exit(3);
  for (uint64_t n = start;; ++n) {
    if (!(*db)->append_block(key_of(n), block_of(n, 64 + n % 300)).ok()) _exit(4);
    if (n % 3 == 2) {
      if (!(*db)->flush().ok()) _exit(5);
      const std::string t = std::to_string(n + 1);
      const fs::path tmp = progress.string() + ".tmp";
      FILE* f = std::fopen(tmp.c_str(), "w");
      std::fputs(t.c_str(), f);
      std::fflush(f);
      fsync(fileno(f));
      std::fclose(f);
      fs::rename(tmp, progress);
    }
  }
}

uint64_t read_progress(const fs::path& p) {
  if (!fs::exists(p)) return 0;
  return std::stoull(read_text(p));
}

TEST(StoreCrash, KilledWritersLeaveAReadableStore) {
  ScratchDir dir;
  const fs::path root = dir / "s";
  const fs::path progress = dir / "progress";
  make_store(root, small_config(4, 3));  // seal and roll over often
  std::mt19937 rng(12345);
  constexpr int kRuns = 200;
  uint64_t durable = 0;
  for (int run = 0; run < kRuns; ++run) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child_run(root, progress, durable);
    usleep(20000 + rng() % 150000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << WEXITSTATUS(status);
    const uint64_t flushed = std::max(durable, read_progress(progress));
    ::testing::internal::CaptureStdout();
    auto db = DB::open(builder_for(root));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(db.ok()) << "run " << run << ": " << util::render_error_chain(db.error(), false);
    EXPECT_EQ(out.find("Multiple unsealed superchunks"), std::string::npos) << "run " << run;
    size_t unsealed = 0;
    for (auto& s : (*db)->own_writer()->superchunks()) unsealed += s->sealed() ? 0 : 1;
    EXPECT_LE(unsealed, 1u);
    for (uint64_t n = 0; n < flushed; ++n) {
      auto r = (*db)->read_block(key_of(n));
      ASSERT_TRUE(r.ok() && r->has_value()) << "run " << run << ": block " << n << " of " << flushed << " lost";
      ASSERT_EQ(**r, block_of(n, 64 + n % 300));
    }
    durable = flushed;
    db->reset();
    if (run % 25 == 24) {
      ASSERT_EQ(check_tree(root), 0) << "run " << run;
    }
  }
  EXPECT_GT(durable, 0u);
}

}  // namespace
}  // namespace rerid::testing
